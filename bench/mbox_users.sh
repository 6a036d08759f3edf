#!/usr/bin/env bash
# 100 mailbox users at once over TCP on a TAP (needs root): each logs in,
# sends a message to its own area, lists and reads it.  Prints the p99
# latency of "list" for all users against one user alone in the same run
# (goal: at most 2x), drx's RSS before and after (goal: grows by at most
# 64 MiB), and the time from "Msg queued" to the message in its area file
# (median, p99).
#   bench/mbox_users.sh [USERS]      (default 100)
set -u
USERS=${1:-100}
DRX_SRC=${DRX_SRC:-$(cd "$(dirname "$0")/.." && pwd)}
DRX_BIN=${DRX_BIN:-$DRX_SRC/build/drx}
export DRX_SRC DRX_BIN
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/mailbox/mbox_common.sh"
netns_begin mbbench
netns_tap "$TAP" 192.0.2.1/24
mbox_start_node "tcp mss 1460
tcp window 32768"
for ((i = 0; i < USERS; i++)); do echo "b$i pw /public 0x1" >> "$WORK/root/ftpusers"; done
rss() { awk '/VmRSS/ {print $2}' "/proc/$DRX_PID/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$DRX_PID/stat"; }
before=$(rss)
cpu0=$(cpu)
t0=$(date +%s.%N)
if [ -n "${PERF:-}" ]; then
    perf record -g -o "$WORK/perf.data" -p "$DRX_PID" >/dev/null 2>&1 &
    perf_pid=$!
fi
nsx /usr/bin/python3 "$DRX_SRC/tests/mailbox/mbox_stress.py" bench 192.0.2.2 "$USERS" "$WORK/root/spool/mail" \
    > "$WORK/bench.json" || echo "some users failed (see errors below)"
after=$(rss)
cpu1=$(cpu)
if [ -n "${PERF:-}" ]; then
    kill -INT $perf_pid; wait $perf_pid
    perf report -i "$WORK/perf.data" --children --percent-limit 4 --stdio -g none 2>/dev/null | grep -v "^$" | grep -v "^#" | head -40
fi
t1=$(date +%s.%N)
cat "$WORK/bench.json"
echo "drx CPU: $(( (cpu1 - cpu0) * 10 )) ms in $(python3 -c "print(round(($t1 - $t0) * 1000))") ms of the run"
echo "drx RSS: ${before} KiB before, ${after} KiB after, growth $(( (after - before) / 1024 )) MiB"
