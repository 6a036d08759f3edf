#!/usr/bin/env bash
# Frames per second and CPU per frame between two drx nodes over AX.25-over-
# UDP on loopback, against the same transfer over drx's KISS-over-TCP path
# (both nodes connected through a socat relay) in the same run.  One node
# uploads a file into a connected session; the other shows it.  Frames are
# counted as the bytes shown over the paclen.
set -euo pipefail
cd "$(dirname "$0")/.."
DRX=${DRX_BIN:-build/drx}
LINES=${LINES_N:-3000}
ROUNDS=${ROUNDS:-3}
work=$(mktemp -d /tmp/drx-axbench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

node() {   # name call autoexec-tail
    local dir="$work/$1"
    rm -rf "$dir"; cp -R demo "$dir"; rm -rf "$dir/logs"; mkdir -p "$dir/logs"
    printf 'ax25 mycall %s\nax25 paclen 256\nax25 maxframe 7\nax25 window 8192\n%s\n' "$2" "$3" > "$dir/autoexec.drx"
    rm -f "$dir.in"; mkfifo "$dir.in"
    exec {fd}<>"$dir.in"
    eval "IN_$1=$fd"
    "$DRX" -n -d "$dir" <"$dir.in" >"$dir.log" 2>&1 &
    pids+=($!)
    eval "PID_$1=$!"
}

cpu() { awk '{print $14 + $15}' /proc/$1/stat; }

transfer() {   # kind -> "seconds cpu_ticks frames" in $work/result
    # Runs in this shell, not a subshell, so the nodes it starts stay in
    # pids and the exit trap ends them.
    local kind=$1
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    pids=()
    if [ "$kind" = udp ]; then
        node a NA1A "attach axudp ax0 20193 256
axip ax0 add NB1B 127.0.0.1 20194"
        node b NB1B "attach axudp ax0 20194 256
axip ax0 add NA1A 127.0.0.1 20193"
    else
        socat TCP-LISTEN:20195,reuseaddr TCP-LISTEN:20196,reuseaddr &
        pids+=($!)
        sleep 0.3
        node a NA1A "attach asy 127.0.0.1:20195 0 ax25 ax0 16384 256 115200"
        node b NB1B "attach asy 127.0.0.1:20196 0 ax25 ax0 16384 256 115200"
    fi
    python3 -c "
import sys
with open(sys.argv[2], 'w') as f:
    for i in range(int(sys.argv[1])): f.write('line %06d of the benchmark text, padded to about a hundred bytes ..............\n' % i)
    f.write('END-OF-BENCH\n')" "$LINES" "$work/a/big.txt"
    sleep 1
    printf 'connect ax0 NB1B\n' >&"$IN_a"
    for _ in $(seq 100); do grep -q "Connected to NB1B" "$work/a.log" && break; sleep 0.05; done
    printf 'connect ax0 NA1A\n' >&"$IN_b"
    sleep 0.5
    local c0a c0b t0 t1
    c0a=$(cpu "$PID_a"); c0b=$(cpu "$PID_b"); t0=$(date +%s.%N)
    # The text goes out with "upload" from a file: typed lines would pace
    # the transfer by the console's keyboard, not by the link.
    printf '\033[21~upload big.txt\n\n' >&"$IN_a"
    for _ in $(seq 1200); do grep -q "END-OF-BENCH" "$work/b.log" && break; sleep 0.05; done
    t1=$(date +%s.%N)
    grep -q "END-OF-BENCH" "$work/b.log" || { echo "transfer over $kind did not finish" >&2; tail -n 5 "$work/a.log" "$work/b.log" >&2; exit 1; }
    local frames
    frames=$(( ($(grep -c 'line 0' "$work/b.log") * 100 + 255) / 256 ))
    echo "$(python3 -c "print($t1 - $t0)") $(( $(cpu "$PID_a") - c0a + $(cpu "$PID_b") - c0b )) $frames" > "$work/result"
}

hz=$(getconf CLK_TCK)
for r in $(seq "$ROUNDS"); do
    transfer udp; read -r su cu fu < "$work/result"
    transfer kiss; read -r sk ck fk < "$work/result"
    python3 - "$su" "$cu" "$fu" "$sk" "$ck" "$fk" "$hz" <<'PY'
import sys
su, cu, fu, sk, ck, fk, hz = (float(x) for x in sys.argv[1:8])
ru, rk = fu / su, fk / sk
print(f"round: AXUDP {ru:8.0f} frames/s {cu / hz / fu * 1e6:7.1f} us CPU/frame | "
      f"KISS/TCP {rk:8.0f} frames/s {ck / hz / fk * 1e6:7.1f} us CPU/frame | ratio {ru / rk:.2f} (goal >= 1.0)")
PY
done
