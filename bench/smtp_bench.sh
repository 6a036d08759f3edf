#!/usr/bin/env bash
# SMTP figures.  Needs root (namespaces).
#   bench/smtp_bench.sh [MESSAGES] [JOBS] [DRX...]   (defaults 2000, 1000, the build's drx)
# Each round:
# 1. smtp-source, 10 sessions, MESSAGES messages of 2 KB into Postfix's
#    smtp-sink over a veth pair, then the same load into the server of every
#    drx given (a fresh node and spool each): messages per second and the
#    ratio drx/sink of the round; every message must be in drx's spool.
# 2. The queue runner of each drx sending JOBS queued jobs to smtp-sink:
#    jobs per second (JOBS 0 skips it).
# Several binaries (an old and a new build) share each round's anchor, so
# their ratios compare under the same load.  ROUNDS (3) rounds; min/median/max
# of the per-round ratios at the end; one JSON line per binary is appended
# to $SMTP_JSON when set.  PERF=1 profiles the first binary's first round
# (the smtp-source part), STRACE=1 counts its system calls.
set -u
MSGS=${1:-2000}
JOBS=${2:-1000}
shift $(($# < 2 ? $# : 2))
ROUNDS=${ROUNDS:-3}
DRX_SRC=${DRX_SRC:-$(cd "$(dirname "$0")/.." && pwd)}
DRX_BIN=${DRX_BIN:-$DRX_SRC/build/drx}
BINS=("$@")
[ ${#BINS[@]} -eq 0 ] && BINS=("$DRX_BIN")
export DRX_SRC DRX_BIN
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin smtpb
netns_tap "$TAP" 192.0.2.1/24
NS2=$(netns_new smtpb2) || fail "second namespace"
ip -n "$NS" link add vb0 type veth peer name vb1 netns "$NS2"
ip -n "$NS" addr add 198.51.100.1/24 dev vb0
ip -n "$NS2" addr add 198.51.100.2/24 dev vb1
ip -n "$NS" link set vb0 up
ip -n "$NS2" link set vb1 up

ip netns exec "$NS2" smtp-sink -u nobody -c 198.51.100.2:25 256 >/dev/null 2>&1 &
netns_track $!
nsx smtp-sink -u nobody -c 192.0.2.1:25 256 >/dev/null 2>&1 &
netns_track $!
sleep 0.5

node_up() {   # BINARY ROOTNAME
    NETNS_DRX_BIN=$1
    drx_start "hostname drx.test
ip address 192.0.2.2
tcp mss 1460
tcp window 32768
tcp irtt 100
attach 3c500 $TAP 3 arpa ec0 32 1500
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
smtp sendlzw off
smtp trace ${SMTP_TRACE:-0}
start smtp" "$NS" "$2"
    retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping"
}

node_down() {
    kill "$DRX_PID" 2>/dev/null
    wait "$DRX_PID" 2>/dev/null
}

rate() {   # LABEL HOST: prints messages/s
    local t0 t1
    t0=$(date +%s.%N)
    ip netns exec "$NS" smtp-source -s 10 -m "$MSGS" -l 2048 -f src@bench.test -t alice@drx.test -M bench.test "$2:25" \
        || fail "smtp-source into $1"
    t1=$(date +%s.%N)
    python3 -c "print('%.1f' % ($MSGS / ($t1 - $t0)))"
}

# Queued jobs for the runner, written as the queue writes them.
make_jobs() {   # QUEUE-DIR
    mkdir -p "$1"
    python3 - "$1" "$JOBS" <<'PY'
import os, sys
mq, n = sys.argv[1], int(sys.argv[2])
body = "Received: from b by drx.test (ZAVO) with SMTP\n\tid AA1 ; Sat, 26 Dec 2026 01:00:00 UTC\nSubject: job\n\n" + ("x" * 70 + "\n") * 28
for i in range(1, n + 1):
    open(os.path.join(mq, "%d.txt" % (i + 1000)), "w").write(body)
    w = os.path.join(mq, "%d.wrk" % (i + 1000))
    open(w + ".new", "w").write("192.0.2.1\nb@drx.test\nsink@192.0.2.1\n")
    os.rename(w + ".new", w)
PY
}

runner_rate() {   # QUEUE-DIR: prints jobs/s
    local t0 t1 left
    t0=$(date +%s.%N)
    drx_cmd "smtp kick"
    for _ in $(seq 6000); do
        [ -z "$(ls "$1"/*.wrk 2>/dev/null | head -1)" ] && break
        sleep 0.05
    done
    t1=$(date +%s.%N)
    left=$(ls "$1"/*.wrk 2>/dev/null | wc -l)
    [ "$left" = 0 ] || echo "runner: $left jobs left" >&2
    python3 -c "print('%.1f' % (($JOBS - $left) / ($t1 - $t0)))"
}

RES="$WORK/results"
: > "$RES"
for ((round = 1; round <= ROUNDS; round++)); do
    sink=$(rate smtp-sink 198.51.100.2)
    for ((b = 0; b < ${#BINS[@]}; b++)); do
        name="r${round}b$b"
        node_up "${BINS[$b]}" "$name"
        profiling=
        if [ -n "${PERF:-}" ] && [ "$round" = 1 ] && [ "$b" = 0 ]; then
            perf record ${PERF_ARGS:--g} -o "$WORK/perf.data" -p "$DRX_PID" >/dev/null 2>&1 &
            perf_pid=$!
            profiling=1
        elif [ -n "${STRACE:-}" ] && [ "$round" = 1 ] && [ "$b" = 0 ]; then
            strace ${STRACE_ARGS:--c} -o "$WORK/strace.txt" -p "$DRX_PID" 2>/dev/null &
            perf_pid=$!
            profiling=2
        fi
        drx_rate=$(rate drx 192.0.2.2)
        if [ "$profiling" = 2 ]; then
            kill -INT $perf_pid; wait $perf_pid
            head -${STRACE_LINES:-30} "$WORK/strace.txt"
        elif [ -n "$profiling" ]; then
            kill -INT $perf_pid; wait $perf_pid
            perf report -i "$WORK/perf.data" --no-children --percent-limit 1.5 --stdio -g none 2>/dev/null \
                | grep -v "^$" | grep -v "^#" | head -40
            perf report -i "$WORK/perf.data" --children --percent-limit 4 --stdio -g none 2>/dev/null \
                | grep -v "^$" | grep -v "^#" | head -40
        fi
        stored=$(grep -c '^From src@bench.test ' "$WORK/$name/spool/mail/alice.txt" 2>/dev/null)
        [ "$stored" = "$MSGS" ] || fail "${BINS[$b]}: drx's spool holds $stored of $MSGS messages"
        jobs=0
        if [ "$JOBS" -gt 0 ]; then
            make_jobs "$WORK/$name/spool/mqueue"
            jobs=$(runner_rate "$WORK/$name/spool/mqueue")
        fi
        node_down
        rm -rf "${WORK:?}/$name"
        echo "round $round ${BINS[$b]}: smtp-sink $sink msg/s, drx $drx_rate msg/s," \
             "ratio $(python3 -c "print('%.3f' % ($drx_rate / $sink))"), stored $stored; runner $jobs jobs/s"
        echo "$b $sink $drx_rate $jobs" >> "$RES"
    done
done

python3 - "$RES" "$MSGS" "$JOBS" "${BINS[@]}" <<'PY'
import json, os, statistics, sys
res, msgs, jobs, bins = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
rows = [l.split() for l in open(res) if l.strip()]
def mmm(v): return "%.3f/%.3f/%.3f" % (min(v), statistics.median(v), max(v))
for i, b in enumerate(bins):
    mine = [r for r in rows if int(r[0]) == i]
    ratios = [float(r[2]) / float(r[1]) for r in mine]
    runner = [float(r[3]) for r in mine]
    print("%s: smtp-source %d x 2 KB, 10 sessions, drx/smtp-sink per round min/median/max %s"
          " (goal >= 0.5); runner jobs/s %s" % (b, msgs, mmm(ratios), mmm(runner) if jobs else "-"))
    if os.environ.get("SMTP_JSON"):
        with open(os.environ["SMTP_JSON"], "a") as f:
            f.write(json.dumps({"bench": "smtp", "bin": b, "messages": msgs, "jobs": jobs,
                                "sink_msgs_per_s": [float(r[1]) for r in mine],
                                "drx_msgs_per_s": [float(r[2]) for r in mine],
                                "ratios": ratios, "runner_jobs_per_s": runner}) + "\n")
PY
