#!/usr/bin/env bash
# drx's queue runner and client against an aiosmtpd sink on the kernel side
# of a TAP: delivery byte for byte with dot-stuffing, XLZW refused by the
# peer, a deferral that keeps the job, a refusal and a refused recipient
# that return the mail to its sender with the transcript, and a connection
# cut in the middle of the data that keeps the job queued.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin smtpc
netns_tap "$TAP" 192.0.2.1/24
PEER="/usr/bin/python3 $DRX_SRC/tests/mail/smtp_peer.py"
ROOT="$WORK/root"
MQ="$ROOT/spool/mqueue"
MS="$ROOT/spool/mail"
SINKPID=

sink_start() {   # MODE
    [ -n "$SINKPID" ] && kill "$SINKPID" 2>/dev/null && wait "$SINKPID" 2>/dev/null
    rm -f "$WORK/sink.pid"
    nsx $PEER sink "$WORK/sink-$1" "$WORK/sink.pid" "$1" >"$WORK/sink-$1.log" 2>&1 &
    SINKPID=$!
    netns_track $SINKPID
    for _ in $(seq 50); do [ -s "$WORK/sink.pid" ] && return 0; sleep 0.1; done
    fail "sink $1 did not start"
}

jobs_left() { ls "$MQ"/*.wrk 2>/dev/null | wc -l; }
no_jobs() { [ "$(jobs_left)" -eq 0 ]; }
sink_has() { [ -n "$(ls "$WORK/sink-$1" 2>/dev/null)" ]; }

wait_for() {   # SECONDS CMD...: until CMD succeeds
    local secs=$1 i
    shift
    for ((i = 0; i < secs * 10; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

queue_one() {   # FROM TO BODY-FILE: a message through drx's own server
    nsx timeout 20 swaks --server 192.0.2.2 --from "$1" --to "$2" --helo local.test \
        --header "Subject: for $2" --body "$3" >>"$WORK/swaks.out" 2>&1 || fail "swaks to $2"
}

drx_start "hostname drx.test
ip address 192.0.2.2
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
smtp t4 5
smtp trace 7
start smtp"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping on $TAP"

# Delivery: the session's end starts the runner at once.
body="$WORK/body.txt"
printf 'first line\n.\n.leading dot\n..two\nlast line' > "$body"
sink_start ok
queue_one "alice@drx.test" "one@192.0.2.1" "$body"
wait_for 10 sink_has ok || fail "nothing reached the sink"
wait_for 5 no_jobs || fail "delivered job still queued"
got=$(ls "$WORK"/sink-ok/*.msg | head -1)
python3 - "$got" "$body" <<'PY' || fail "message at the sink differs"
import sys
got = open(sys.argv[1], "rb").read().replace(b"\r\n", b"\n")
body = open(sys.argv[2], "rb").read()
head, text = got.split(b"\n\n", 1)
assert head.startswith(b"MAIL FROM:alice@drx.test\nRCPT TO:one@192.0.2.1\nReceived: from local.test by drx.test"), head[:120]
assert text.rstrip(b"\n") == body, (text, body)
PY
grep -q "SMTP sent job" "$ROOT/spool/mail.log" || fail "no log entry for the sent job"

# A deferral keeps the job for the next run.
sink_start defer
queue_one "alice@drx.test" "two@192.0.2.1" "$body"
sleep 1.5
drx_cmd "smtp kick"
sleep 1
[ "$(jobs_left)" -eq 1 ] || fail "deferred job not kept ($(jobs_left) jobs)"
# The same job goes out once the peer accepts it.
sink_start ok
drx_cmd "smtp kick"
wait_for 10 no_jobs || fail "deferred job not sent later"

# A refusal at the end of the data returns the message with the transcript.
sink_start reject
queue_one "alice@drx.test" "three@192.0.2.1" "$body"
wait_for 10 no_jobs || fail "refused job not removed"
wait_for 5 grep -q "Subject: Failed mail" "$MS/alice.txt" || fail "no failure notice to the sender"
grep -q "^<<< 554 rejected for testing" "$MS/alice.txt" || fail "transcript lacks the reply"
grep -q "^From: MAILER-DAEMON@drx.test (Mail Delivery Subsystem)" "$MS/alice.txt" || fail "notice From"
grep -q "===== Unsent message follows ====" "$MS/alice.txt" || fail "notice lacks the message"

# One of two recipients refused: the other gets it, the sender a notice
# naming the refused RCPT.
sink_start rcpt2
nsx timeout 20 swaks --server 192.0.2.2 --from "bob@drx.test" --to "good@192.0.2.1,bad@192.0.2.1" \
    --helo local.test --body "for two" >>"$WORK/swaks.out" 2>&1 || fail "swaks to two"
wait_for 10 sink_has rcpt2 || fail "accepted recipient got nothing"
grep -q "^RCPT TO:good@192.0.2.1$" "$WORK"/sink-rcpt2/*.msg || fail "sink recipients"
wait_for 10 no_jobs || fail "half-refused job not removed"
wait_for 5 grep -q "^>>> RCPT TO:<bad@192.0.2.1>" "$MS/bob.txt" || fail "transcript lacks the refused RCPT"
grep -q "^<<< 550 no such user here" "$MS/bob.txt" || fail "transcript lacks the RCPT reply"

# Cut in the middle of the data: the job stays queued.
sink_start cutdata
queue_one "alice@drx.test" "four@192.0.2.1" "$body"
sleep 2
[ "$(jobs_left)" -eq 1 ] || fail "job lost after a cut connection"
drx_cmd "smtp list"
drx_wait "192\.0\.2\.1 +alice@drx.test" 5 || fail "smtp list does not show the job"
sink_start ok
drx_cmd "smtp kick"
wait_for 10 no_jobs || fail "cut job not sent later"

# A host that does not answer within t4: the gateway takes the mail.
drx_cmd "smtp t4 2"
drx_cmd "smtp gateway 192.0.2.1"
queue_one "alice@drx.test" "far@192.0.2.99" "$body"
wait_for 10 no_jobs || fail "the gateway did not take the job"
grep -q "^RCPT TO:far@192.0.2.99$" "$WORK"/sink-ok/*.msg || fail "gateway delivery"
grep -q "SMTP client Trying gateway" "$DRX_LOG" || fail "no gateway attempt traced"
drx_cmd "smtp gateway none"

# A busy area: the message waits as a job for this host, and the runner
# delivers it once the area is free.  A name that cannot be an area in such
# a job goes back to its sender.
touch "$MS/carl.lck"
queue_one "bob@drx.test" "carl@drx.test" "$body"
sleep 1
[ ! -f "$MS/carl.txt" ] || fail "delivered into a locked area"
grep -qx "drx.test" "$MQ"/*.wrk 2>/dev/null || fail "busy area did not become a job for this host"
rm -f "$MS/carl.lck"
printf 'Subject: y\n\ny\n' > "$MQ/98.txt"
printf 'drx.test\nbob@drx.test\nno*such\n' > "$MQ/98.wrk"
drx_cmd "smtp kick"
wait_for 10 no_jobs || fail "jobs for this host not delivered"
grep -q "^first line$" "$MS/carl.txt" || fail "carl's message"
wait_for 5 grep -q "<<< 550 <no\*such> address unknown" "$MS/bob.txt" || fail "no notice for an unknown local name"

# No route, no gateway: the job stays and is reported.
mkdir -p "$MQ"
printf 'Subject: x\n\nx\n' > "$MQ/99.txt"
printf 'no.such.host\nalice@drx.test\nz@no.such.host\n' > "$MQ/99.wrk"
drx_cmd "smtp kick"
drx_wait "\*\* smtp: Unknown address no.such.host" 5 || fail "unroutable job not reported"
[ -f "$MQ/99.wrk" ] || fail "unroutable job removed"
drx_cmd "smtp kill 99"
sleep 0.5
[ ! -f "$MQ/99.wrk" ] && [ ! -f "$MQ/99.txt" ] || fail "smtp kill"

# One client at a time and jobs for two routes: the second route waits
# for a later run.
nsx ip addr add 192.0.2.5/24 dev "$TAP"
drx_cmd "smtp maxclients 1"
for j in 95:192.0.2.1 96:192.0.2.5; do
    printf 'Subject: r\n\nr\n' > "$MQ/${j%%:*}.txt"
    printf '%s\nalice@drx.test\nr@%s\n' "${j#*:}" "${j#*:}" > "$MQ/${j%%:*}.wrk"
done
drx_cmd "smtp kick"
wait_for 10 test ! -f "$MQ/95.wrk" || fail "first route not served"
sleep 0.5
[ -f "$MQ/96.wrk" ] || fail "second route served beyond the client limit"
drx_wait "smtp daemon: too many processes" 5 || fail "client limit not traced"
drx_cmd "smtp kick"
wait_for 10 test ! -f "$MQ/96.wrk" || fail "second route not served by the next run"
drx_cmd "smtp maxclients 10"

# A job whose lock is held (another runner, a writer) is left alone; the
# operator may still remove it, after saying yes.
n_before=$(ls "$WORK"/sink-ok/*.msg | wc -l)
printf 'Subject: locked\n\nlocked\n' > "$MQ/97.txt"
printf '192.0.2.1\nalice@drx.test\nlocked@192.0.2.1\n' > "$MQ/97.wrk"
touch "$MQ/97.lck"
drx_cmd "smtp kick"
sleep 1
[ -f "$MQ/97.wrk" ] && [ "$(ls "$WORK"/sink-ok/*.msg | wc -l)" -eq "$n_before" ] || fail "a locked job was sent"
drx_cmd "smtp list"
drx_wait "^L +97 +[0-9]+ " 5 || fail "smtp list does not mark the locked job"
drx_cmd "smtp kill 97"
drx_wait "Warning, job is locked by SMTP. Remove \(y/n\)\? " 5 || fail "no question before removing a locked job"
drx_cmd "n"
sleep 0.5
[ -f "$MQ/97.wrk" ] && [ -f "$MQ/97.lck" ] || fail "a locked job went without a yes"
drx_cmd "smtp kill 97"
sleep 0.3
drx_cmd "y"
sleep 0.5
[ ! -f "$MQ/97.wrk" ] && [ ! -f "$MQ/97.txt" ] && [ ! -f "$MQ/97.lck" ] || fail "smtp kill of a locked job"
echo "PASS"
