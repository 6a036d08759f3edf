#!/usr/bin/env bash
# 100 mailbox users at once over TCP on a TAP (needs root): each logs in,
# sends a message to its own area, lists and reads it.  Prints the p99
# latency of "list" for all users against one user alone in the same run
# (goal: at most 2x), drx's RSS before and after (goal: grows by at most
# 64 MiB), and the time from "Msg queued" to the message in its area file
# (median, p99).
#   bench/mbox_users.sh [USERS] [DRX...]      (default 100, the build's drx)
# ROUNDS (3) rounds, each running every drx given on a fresh node and
# spool, so an old and a new build meet the same load; min/median/max of
# the per-round ratios at the end; one JSON line per binary is appended to
# $MBOX_JSON when set.  PERF=1 profiles the first binary's first round,
# STRACE=1 counts its system calls.
set -u
USERS=${1:-100}
shift $(($# < 1 ? $# : 1))
ROUNDS=${ROUNDS:-3}
DRX_SRC=${DRX_SRC:-$(cd "$(dirname "$0")/.." && pwd)}
DRX_BIN=${DRX_BIN:-$DRX_SRC/build/drx}
BINS=("$@")
[ ${#BINS[@]} -eq 0 ] && BINS=("$DRX_BIN")
export DRX_SRC DRX_BIN
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/mailbox/mbox_common.sh"
netns_begin mbbench
netns_tap "$TAP" 192.0.2.1/24
rss() { awk '/VmRSS/ {print $2}' "/proc/$DRX_PID/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$DRX_PID/stat"; }
RES="$WORK/results"
: > "$RES"
for ((round = 1; round <= ROUNDS; round++)); do
    for ((b = 0; b < ${#BINS[@]}; b++)); do
        NETNS_DRX_BIN=${BINS[$b]}
        mbox_start_node "tcp mss 1460
tcp window 32768"
        for ((i = 0; i < USERS; i++)); do echo "b$i pw /public 0x1" >> "$WORK/root/ftpusers"; done
        before=$(rss)
        cpu0=$(cpu)
        t0=$(date +%s.%N)
        profiling=
        if [ -n "${PERF:-}" ] && [ "$round" = 1 ] && [ "$b" = 0 ]; then
            perf record -g -o "$WORK/perf.data" -p "$DRX_PID" >/dev/null 2>&1 &
            perf_pid=$!
            profiling=1
        elif [ -n "${STRACE:-}" ] && [ "$round" = 1 ] && [ "$b" = 0 ]; then
            strace ${STRACE_ARGS:--c} -o "$WORK/strace.txt" -p "$DRX_PID" 2>/dev/null &
            perf_pid=$!
            profiling=2
        fi
        nsx /usr/bin/python3 "$DRX_SRC/tests/mailbox/mbox_stress.py" bench 192.0.2.2 "$USERS" "$WORK/root/spool/mail" \
            > "$WORK/bench.json" || echo "some users failed (see errors below)"
        after=$(rss)
        cpu1=$(cpu)
        t1=$(date +%s.%N)
        if [ "$profiling" = 2 ]; then
            kill -INT $perf_pid; wait $perf_pid
            head -${STRACE_LINES:-30} "$WORK/strace.txt"
        elif [ -n "$profiling" ]; then
            kill -INT $perf_pid; wait $perf_pid
            perf report -i "$WORK/perf.data" --no-children --percent-limit 1.5 --stdio -g none 2>/dev/null \
                | grep -v "^$" | grep -v "^#" | head -40
        fi
        echo "round $round ${BINS[$b]}: $(cat "$WORK/bench.json")"
        echo "  drx CPU: $(( (cpu1 - cpu0) * 10 )) ms in $(python3 -c "print(round(($t1 - $t0) * 1000))") ms of the run;" \
             "RSS ${before} KiB before, ${after} KiB after, growth $(( (after - before) / 1024 )) MiB"
        python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); d["bin"]=int(sys.argv[2]); d["rss_growth_kib"]=int(sys.argv[3]); print(json.dumps(d))' \
            "$WORK/bench.json" "$b" "$((after - before))" >> "$RES"
        kill "$DRX_PID" 2>/dev/null
        wait "$DRX_PID" 2>/dev/null
        rm -rf "${WORK:?}/root" "$WORK/root.in"
    done
done

python3 - "$RES" "$USERS" "${BINS[@]}" <<'PY'
import json, os, statistics, sys
res, users, bins = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
rows = [json.loads(l) for l in open(res) if l.strip()]
def mmm(v): return "%.2f/%.2f/%.2f" % (min(v), statistics.median(v), max(v)) if v else "-"
for i, b in enumerate(bins):
    mine = [r for r in rows if r.get("bin") == i]
    ratios = [r["list_p99_ratio"] for r in mine if r.get("list_p99_ratio") is not None]
    print("%s: %d users, list p99 all/one per round min/median/max %s (goal <= 2); p99 all ms %s; p99 one ms %s;"
          " queued-to-area p99 ms %s" % (b, users, mmm(ratios),
          mmm([r["list_p99_all_ms"] for r in mine if r.get("list_p99_all_ms") is not None]),
          mmm([r["list_p99_one_ms"] for r in mine]),
          mmm([r["queued_to_area_p99_ms"] for r in mine if r.get("queued_to_area_p99_ms") is not None])))
    if os.environ.get("MBOX_JSON"):
        with open(os.environ["MBOX_JSON"], "a") as f:
            f.write(json.dumps({"bench": "mbox_users", "bin": b, "users": users, "ratios": ratios,
                                "rounds": mine}) + "\n")
PY
