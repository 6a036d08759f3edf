#!/usr/bin/env bash
# CPU the metrics endpoint costs the node: N scrapes of a node with 10 AX.25
# interfaces on pty pairs, drx's CPU time per scrape read from /proc, and
# the share of one core that one scrape a second takes.
set -euo pipefail
cd "$(dirname "$0")/.."
DRX=${DRX_BIN:-build/drx}
N=${N:-300}
work=$(mktemp -d /tmp/drx-metrics-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
cp -R demo "$work/root"; rm -rf "$work/root/logs"; mkdir -p "$work/root/logs"
{
    echo "ax25 mycall N0CALL"
    for i in $(seq 0 9); do
        socat -d pty,raw,echo=0,link="$work/a$i" pty,raw,echo=0,link="$work/b$i" 2>/dev/null &
        pids+=($!)
    done
    sleep 0.5
    for i in $(seq 0 9); do echo "attach asy $(readlink -f "$work/a$i") 0 ax25 ax$i 4096 256 9600"; done
    echo "metrics 19191"
} > "$work/root/autoexec.drx"
mkfifo "$work/in"; exec 3<>"$work/in"
"$DRX" -n -d "$work/root" <"$work/in" >"$work/drx.log" 2>&1 &
dpid=$!; pids+=($dpid)
for _ in $(seq 50); do curl -s http://127.0.0.1:19191/metrics >/dev/null 2>&1 && break; sleep 0.1; done
cpu() { awk '{print $14 + $15}' /proc/$dpid/stat; }
idle0=$(cpu); sleep 3; idle1=$(cpu)
bytes=$(curl -s http://127.0.0.1:19191/metrics | wc -c)
c0=$(cpu); t0=$(date +%s.%N)
for _ in $(seq "$N"); do curl -s http://127.0.0.1:19191/metrics >/dev/null; done
c1=$(cpu); t1=$(date +%s.%N)
hz=$(getconf CLK_TCK)
python3 - "$c0" "$c1" "$idle0" "$idle1" "$hz" "$N" "$bytes" "$t0" "$t1" <<'PY'
import sys
c0, c1, i0, i1, hz, n, size = (int(x) for x in sys.argv[1:8])
t0, t1 = float(sys.argv[8]), float(sys.argv[9])
idle = (i1 - i0) / hz / 3.0
per = ((c1 - c0) / hz - idle * (t1 - t0)) / n
print(f"scrape: {size} bytes, {per * 1e3:.3f} ms of drx CPU each; one a second = {per * 100:.3f}% of a core (goal <= 1%)")
print(f"idle node: {idle * 100:.3f}% of a core")
PY
