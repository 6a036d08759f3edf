#!/usr/bin/env bash
# The queue runner's mail routes through dnsmasq on the kernel side of a
# TAP: with "smtp usemx" off a domain that has only MX records is an
# unknown address and its job stays; with it on the job goes to the
# preferred exchanger that has an address; a host without MX records is
# reached at its own address.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin smtpmx
netns_tap "$TAP" 192.0.2.1/24
. "$DRX_SRC/tests/domain/dnsmasq_common.sh"
PEER="/usr/bin/python3 $DRX_SRC/tests/mail/smtp_peer.py"
ROOT="$WORK/root"
MQ="$ROOT/spool/mqueue"

# mx.test: exchangers kernel.x.test (5, the sink) and nowhere.x.test (1,
# no address: not reachable, so not chosen).
dnsmasq_start "local=/mx.test/
mx-host=mx.test,kernel.x.test,5
mx-host=mx.test,nowhere.x.test,1"

nsx $PEER sink "$WORK/sink" "$WORK/sink.pid" ok >"$WORK/sink.log" 2>&1 &
netns_track $!
for _ in $(seq 50); do [ -s "$WORK/sink.pid" ] && break; sleep 0.1; done
[ -s "$WORK/sink.pid" ] || fail "sink did not start"

drx_start "hostname drx.test
$(drx_net)
domain addserver $KERNEL 2
domain cache wait 1
smtp trace 7
start smtp"
retry 15 nsx ping -c 1 -W 1 $DRXADDR || fail "drx does not answer ping"

job() {   # NUMBER HOST RECIPIENT: a queued job as the queue writes it
    mkdir -p "$MQ"
    printf 'Received: from a by drx.test (ZAVO) with SMTP\n\tid AA%s ; Sat, 26 Dec 2026 01:00:00 UTC\nSubject: to %s\n\nbody\n' \
        "$1" "$3" > "$MQ/$1.txt"
    printf '%s\nsender@drx.test\n%s\n' "$2" "$3" > "$MQ/$1.wrk.new"
    mv "$MQ/$1.wrk.new" "$MQ/$1.wrk"
}
gone() { [ ! -e "$MQ/$1.wrk" ]; }
at_sink() { grep -lq "RCPT TO:$1" "$WORK"/sink/*.msg 2>/dev/null; }
wait_for() {   # SECONDS CMD...
    local secs=$1 i
    shift
    for ((i = 0; i < secs * 10; i++)); do "$@" && return 0; sleep 0.1; done
    return 1
}

# MX lookups off: mx.test has no address of its own.
job 501 mx.test op@mx.test
drx_cmd "smtp kick"
drx_wait "Unknown address mx\.test" 10 || fail "no 'Unknown address' for mx.test with usemx off"
[ -e "$MQ/501.wrk" ] || fail "the job for mx.test was dropped"

# On: the exchanger with an address takes it.
drx_cmd "smtp usemx on"
drx_cmd "smtp kick"
wait_for 15 gone 501 || fail "the job for mx.test was not sent"
at_sink op@mx.test || fail "the sink has no message for op@mx.test"
grep -q "MX lookup returned = 192\.0\.2\.1" "$DRX_LOG" || fail "no MX lookup in the trace"

# A host with no MX records: its own address.
job 502 kernel.x.test op@kernel.x.test
drx_cmd "smtp kick"
wait_for 15 gone 502 || fail "the job for kernel.x.test was not sent"
at_sink op@kernel.x.test || fail "the sink has no message for op@kernel.x.test"
grep -q "Address resolver returned = 192\.0\.2\.1" "$DRX_LOG" || fail "no fallback to the address"
echo PASS
