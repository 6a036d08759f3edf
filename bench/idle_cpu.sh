#!/bin/bash
# An idle drx must use no measurable CPU and wake seldom: run build/drx in
# plain mode with standard input from a fifo for a while and read its CPU
# time from /proc/PID/stat and its wake-ups (voluntary context switches)
# from /proc/PID/status.  Several binaries run side by side in the same
# window, so the first one is the anchor the others are compared with.
# Usage: bench/idle_cpu.sh [seconds] [drx binary...]
# A JSON line per binary goes to $IDLE_JSON when set.
set -u
secs=${1:-60}
shift || true
bins=("$@")
[ ${#bins[@]} -eq 0 ] && bins=("$(dirname "$0")/../build/drx")
dir=${IDLE_DIR:-}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; exec 3>&- 4>&- 5>&- 6>&-; rm -rf "$work"; }
trap cleanup EXIT
i=0
for k in "${!bins[@]}"; do bins[$k]=$(realpath "${bins[$k]}"); done
for bin in "${bins[@]}"; do
    mkdir -p "$work/$i"
    mkfifo "$work/$i/in"
    ( cd "${dir:-$work/$i}" && exec "$bin" -d "${dir:-$work/$i}" <"$work/$i/in" >"$work/$i/out" 2>&1 ) &
    pids+=($!)
    eval "exec $((3 + i))>\"$work/$i/in\""   # hold the fifo open: no end of input
    i=$((i + 1))
done
sleep 2                    # start-up done
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
wakes() { awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$1/status"; }
c0=(); w0=()
for p in "${pids[@]}"; do c0+=($(cpu "$p")); w0+=($(wakes "$p")); done
t0=$(date +%s.%N)
sleep "$secs"
c1=(); w1=()
for p in "${pids[@]}"; do c1+=($(cpu "$p")); w1+=($(wakes "$p")); done
t1=$(date +%s.%N)
for j in "${!pids[@]}"; do
    awk -v c0="${c0[$j]}" -v c1="${c1[$j]}" -v w0="${w0[$j]}" -v w1="${w1[$j]}" -v t0="$t0" -v t1="$t1" \
        -v hz="$ticks" -v bin="${bins[$j]}" -v json="${IDLE_JSON:-}" 'BEGIN {
        cpu = (c1 - c0) / hz; wall = t1 - t0; w = (w1 - w0) / wall;
        printf "idle %s: %.2f s CPU in %.1f s = %.3f%% of one core, %.1f wake-ups/s (goal <= 0.02%%, <= 1/s)\n", bin, cpu, wall, 100 * cpu / wall, w
        if (json != "") printf "{\"bench\":\"idle\",\"bin\":\"%s\",\"seconds\":%.1f,\"cpu_percent\":%.4f,\"wakeups_per_s\":%.2f}\n", bin, wall, 100 * cpu / wall, w >> json
    }'
done
