#!/usr/bin/env bash
# SMTP figures.  Needs root (namespaces).
#   bench/smtp_bench.sh [MESSAGES] [JOBS]     (defaults 2000 and 1000)
# 1. smtp-source, 10 sessions, MESSAGES messages of 2 KB into drx's server,
#    and the same load into Postfix's smtp-sink over a veth pair in the same
#    run: messages per second of each and their ratio; every message must be
#    in drx's spool afterwards.
# 2. drx's queue runner sending JOBS queued jobs to smtp-sink: jobs per second.
set -u
MSGS=${1:-2000}
JOBS=${2:-1000}
DRX_SRC=${DRX_SRC:-$(cd "$(dirname "$0")/.." && pwd)}
DRX_BIN=${DRX_BIN:-$DRX_SRC/build/drx}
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

ROOT="$WORK/root"
MQ="$ROOT/spool/mqueue"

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
start smtp"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping"

ip netns exec "$NS2" smtp-sink -u nobody -c 198.51.100.2:25 256 >/dev/null 2>&1 &
netns_track $!
sleep 0.5

rate() {   # LABEL HOST: prints messages/s
    local t0 t1
    t0=$(date +%s.%N)
    ip netns exec "$NS" smtp-source -s 10 -m "$MSGS" -l 2048 -f src@bench.test -t alice@drx.test -M bench.test "$2:25" \
        || fail "smtp-source into $1"
    t1=$(date +%s.%N)
    python3 -c "print('%.1f' % ($MSGS / ($t1 - $t0)))"
}
sink_rate=$(rate smtp-sink 198.51.100.2)
drx_rate=$(rate drx 192.0.2.2)
stored=$(grep -c '^From src@bench.test ' "$ROOT/spool/mail/alice.txt" 2>/dev/null)
echo "smtp-source $MSGS x 2 KB, 10 sessions: smtp-sink $sink_rate msg/s, drx $drx_rate msg/s," \
     "ratio $(python3 -c "print('%.2f' % ($drx_rate / $sink_rate))"), in drx's spool: $stored"
[ "$stored" = "$MSGS" ] || fail "drx's spool holds $stored of $MSGS messages"

# The runner: the queued jobs to smtp-sink on the kernel side.
# Queued jobs for the runner, written as the queue writes them (after the
# first part, so that its sessions do not start runs over them).
mkdir -p "$MQ"
python3 - "$MQ" "$JOBS" <<'PY'
import os, sys
mq, n = sys.argv[1], int(sys.argv[2])
body = "Received: from b by drx.test (ZAVO) with SMTP\n\tid AA1 ; Sat, 26 Dec 126 01:00:00 UTC\nSubject: job\n\n" + ("x" * 70 + "\n") * 28
for i in range(1, n + 1):
    open(os.path.join(mq, "%d.txt" % (i + 1000)), "w").write(body)
    w = os.path.join(mq, "%d.wrk" % (i + 1000))
    open(w + ".new", "w").write("192.0.2.1\nb@drx.test\nsink@192.0.2.1\n")
    os.rename(w + ".new", w)
PY
nsx smtp-sink -u nobody -c 192.0.2.1:25 256 >/dev/null 2>&1 &
netns_track $!
sleep 0.5
t0=$(date +%s.%N)
drx_cmd "smtp kick"
for _ in $(seq 6000); do
    [ -z "$(ls "$MQ"/*.wrk 2>/dev/null | head -1)" ] && break
    sleep 0.05
done
t1=$(date +%s.%N)
left=$(ls "$MQ"/*.wrk 2>/dev/null | wc -l)
echo "runner: $JOBS jobs to smtp-sink in $(python3 -c "print('%.2f' % ($t1 - $t0))") s," \
     "$(python3 -c "print('%.1f' % (($JOBS - $left) / ($t1 - $t0)))") jobs/s, $left left"
