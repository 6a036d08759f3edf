#!/bin/bash
# An idle drx must use no measurable CPU: run build/drx in plain mode with
# standard input from a fifo for a while and read its CPU time from
# /proc/PID/stat.  Usage: bench/idle_cpu.sh [seconds] [drx binary]
set -u
secs=${1:-60}
bin=${2:-$(dirname "$0")/../build/drx}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; exec 3>&-; rm -rf "$work"' EXIT
mkfifo "$work/in"
"$bin" -d "$work" <"$work/in" >"$work/out" 2>&1 &
pid=$!
exec 3>"$work/in"          # hold the fifo open: no end of input
sleep 2                    # start-up done
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
c0=$(cpu)
t0=$(date +%s.%N)
sleep "$secs"
c1=$(cpu)
t1=$(date +%s.%N)
awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$ticks" 'BEGIN {
    cpu = (c1 - c0) / hz; wall = t1 - t0;
    printf "idle drx: %.2f s CPU in %.1f s = %.3f%% of one core (goal <= 0.1%%)\n", cpu, wall, 100 * cpu / wall }'
echo exit >&3
