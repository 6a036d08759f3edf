#!/usr/bin/env bash
# kill -9 at random moments while a client delivers mail, 20 times: every
# acknowledged message is stored exactly once (in its area or as a queue
# job), nothing is stored twice, areas and their indexes agree, and every
# job in the queue is whole.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin smtpk
netns_tap "$TAP" 192.0.2.1/24
PEER="/usr/bin/python3 $DRX_SRC/tests/mail/smtp_peer.py"
ROOT="$WORK/root"
CONF="hostname drx.test
ip address 192.0.2.2
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
start smtp"

start() {
    rm -f "$WORK/root.in"
    drx_start "$CONF"
    retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer after a restart"
}
start
nsx $PEER flood 192.0.2.2 "$WORK/acks" "$WORK/stop" >"$WORK/flood.log" 2>&1 &
netns_track $!
FLOOD=$!
for round in $(seq 20); do
    sleep "0.$((RANDOM % 6 + 2))"
    kill -9 "$DRX_PID"
    wait "$DRX_PID" 2>/dev/null
    start
done
sleep 1
touch "$WORK/stop"
wait "$FLOOD"
sleep 0.5
kill -9 "$DRX_PID"; wait "$DRX_PID" 2>/dev/null
# The node's own start-up clears the locks left by the last kill.
start
drx_cmd "exit"
sleep 0.3

python3 - "$ROOT/spool" "$WORK/acks" <<'PY' || fail "kill -9 lost, doubled or tore something"
import os, re, struct, sys
spool, acks = sys.argv[1], sys.argv[2]
acked = {}
for l in open(acks):
    name, to = l.split()
    acked[name] = to
assert len(acked) >= 20, "too few messages got through: %d" % len(acked)
seen = {}
text = open(os.path.join(spool, "mail/alice.txt"), "rb").read()
msgs = re.split(rb"(?m)^(?=From )", text)
msgs = [m for m in msgs if m]
for m in msgs:
    s = re.search(rb"Subject: (msg-\d+)", m)
    assert s, m[:200]
    n = s.group(1).decode()
    seen[n] = seen.get(n, 0) + 1
    assert m.count(b"body of") == 200, "torn message %s" % n
ind = open(os.path.join(spool, "mail/alice.ind"), "rb").read()
count = struct.unpack("<h", ind[2:4])[0]
assert count == len(msgs), "index counts %d, area holds %d" % (count, len(msgs))
mq = os.path.join(spool, "mqueue")
for f in os.listdir(mq):
    assert not f.endswith(".lck") and not f.endswith(".tmp"), f
    if f.endswith(".wrk"):
        ctl = open(os.path.join(mq, f)).read().split("\n")
        assert ctl[0] == "192.0.2.1" and ctl[1] == "f@example.org" and ctl[2] == "x@192.0.2.1" and ctl[3:] == [""], ctl
        body = open(os.path.join(mq, f[:-4] + ".txt"), "rb").read()
        s = re.search(rb"Subject: (msg-\d+)", body)
        assert s and body.count(b"body of") == 200, f
        n = s.group(1).decode()
        seen[n] = seen.get(n, 0) + 1
doubled = [n for n, k in seen.items() if k > 1]
lost = [n for n in acked if n not in seen]
assert not doubled, "stored twice: %s" % doubled
assert not lost, "acknowledged but lost: %s" % lost
print("%d acknowledged, %d stored" % (len(acked), len(seen)))
PY
echo "PASS"
