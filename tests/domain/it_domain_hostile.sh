#!/usr/bin/env bash
# A hostile DNS server on the kernel's side: compression loops, counts past
# the end, truncated and overlong names, labels over 63, wrong id, address
# or port, another question, TC, garbage and silence, all asked at once.
# Every lookup ends "unknown" after its retries with the resolver's message,
# nothing of the bad answers reaches the cache, and drx keeps answering
# console commands and the kernel's pings throughout.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/domain/dnsmasq_common.sh"
netns_begin hostile
netns_tap "$TAP" $KERNEL/24
nsx ip addr add 192.0.2.3/24 dev "$TAP"
export DRX_TEST_DOMAIN=1

nsx /usr/bin/python3 "$DRX_SRC/tests/domain/hostile_dns.py" $KERNEL 192.0.2.3 60 > "$WORK/hostile.log" 2>&1 &
netns_track $!
for i in $(seq 50); do grep -q ready "$WORK/hostile.log" && break; sleep 0.1; done
grep -q ready "$WORK/hostile.log" || { cat "$WORK/hostile.log"; fail "hostile server did not start"; }

drx_start "$(drx_net)
domain addserver $KERNEL 1
domain maxwait 1
domain retry 1
domain suffix evil.test."
retry 15 nsx ping -c 1 -W 1 $DRXADDR || fail "drx does not answer ping"

nsx ping -i 0.2 -c 25 -W 1 $DRXADDR > "$WORK/ping.log" 2>&1 &
ping_pid=$!
netns_track $ping_pid

bad="loop forward pastend truncname label64 longname badrdlen cnameloop badid wrongaddr wrongport otherq tc garbage newline silent"
for k in $bad; do drx_cmd "domain test a $k"; done
# The console answers while the lookups wait.
drx_ask "domain suffix" "^evil\.test\.$" 2
drx_ask "domain list" "^192\.0\.2\.1 " 2
for k in $bad; do
    drx_wait "lookup $k a unknown" 10 || fail "lookup of $k did not end unknown"
    grep -q "No answer from the domain servers for $k.evil.test." "$DRX_LOG" || fail "no message for $k"
done
drx_ask "domain test a good" "lookup good a 192\.0\.2\.77"
drx_ask "domain cache list" "^good\.evil\.test\."
grep -Eq "192\.0\.2\.66|bank\.evil" "$DRX_LOG" && fail "a bad answer reached the cache"
for k in $bad; do
    n=$(grep -c "query $k.evil.test" "$WORK/hostile.log")
    [ "$n" -eq 2 ] || fail "$k asked $n times, not once per pass"
done

wait $ping_pid
rx=$(grep -Eo "[0-9]+ received" "$WORK/ping.log" | grep -Eo "[0-9]+")
[ "${rx:-0}" -ge 24 ] || { cat "$WORK/ping.log"; fail "drx stopped answering pings ($rx of 25)"; }
drx_ask "domain list" "^192\.0\.2\.1 " 2
echo PASS
