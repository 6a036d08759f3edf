#!/usr/bin/env bash
# drx's resolver against dnsmasq on the kernel's side of a TAP: A, CNAME,
# MX and PTR lookups; answers cached for their 2-second TTL and asked again
# after it; the domain file filled by "domain update" and read back after a
# restart with the server gone; mailbox records from the file only.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/domain/dnsmasq_common.sh"
netns_begin dnsmasq
netns_tap "$TAP" $KERNEL/24
dnsmasq_start
export DRX_TEST_DOMAIN=1

mkdir -p "$WORK/root"
printf 'sysop.x.test.\tIN\tMB\thost.x.test.\n' > "$WORK/root/domain.txt"
drx_start "$(drx_net)
domain addserver $KERNEL 2
domain suffix x.test.
domain cache wait 1"
retry 15 nsx ping -c 1 -W 1 $DRXADDR || fail "drx does not answer ping"

drx_ask "domain test a host" "lookup host a 192\.0\.2\.10"
drx_ask "domain test a www" "lookup www a 192\.0\.2\.10"
drx_ask "domain test mx x.test" "lookup x.test mx 192\.0\.2\.25"
drx_ask "domain test ptr 192.0.2.10" "lookup 192.0.2.10 ptr host\.x\.test$"
drx_ask "domain test a nosuch" "lookup nosuch a unknown"
drx_ask "domain test mb sysop.x.test." "lookup sysop.x.test. mb 1"
drx_ask "domain list" "192\.0\.2\.1 +[0-9]+ +[0-9]+ +[0-9]+ +[4-9] +[4-9] +0"

# Host names wherever a command takes an address.
drx_ask "ping kernel" "192\.0\.2\.1: rtt [0-9]+" 10
drx_ask "route add kernel.x.test/32 ec0" "zavo>" 5
drx_ask "route" "^192\.0\.2\.1 +32 +ec0" 5

# Cached for its TTL: no second query; asked again once it ran out.
n=$(dns_asked host.x.test A)
drx_ask "domain test a host" "lookup host a 192\.0\.2\.10"
[ "$(dns_asked host.x.test A)" -eq "$n" ] || fail "a cached name was asked again within its TTL"
drx_ask "domain cache list" "host\.x\.test\.	[0-2]	IN	A	192\.0\.2\.10"
sleep 3
drx_ask "domain test a host" "lookup host a 192\.0\.2\.10"
[ "$(dns_asked host.x.test A)" -eq $((n + 1)) ] || fail "an expired record was not asked again"

# The server trace shows the query and the reply.
drx_cmd "domain trace on"
drx_ask "domain test a mail" "response id [0-9]+ \(rtt [0-9]+ ms\) qr 1 opcode 0 aa 1 tc 0 rd 1 ra 1 rcode 0"
grep -q "dns_query: querying server 192.0.2.1 for mail.x.test." "$DRX_LOG" || fail "no querying line"
grep -q "^mail.x.test.	2	IN	A	192.0.2.25" "$DRX_LOG" || fail "trace does not list the answer"
drx_cmd "domain trace off"

# The update merges the cache into the file (cache wait 1 s).
for i in $(seq 50); do
    grep -q "^mail\.x\.test\.	" "$WORK/root/domain.txt" 2>/dev/null && break
    sleep 0.1
done
f="$WORK/root/domain.txt"
grep -q "^host\.x\.test\.	[0-9]	IN	A	192\.0\.2\.10$" "$f" || { cat "$f"; fail "host not in the domain file"; }
grep -q "^www\.x\.test\.	[0-9]	IN	CNAME	host\.x\.test\.$" "$f" || { cat "$f"; fail "alias not in the file"; }
grep -q "^x\.test\.	[0-9]	IN	MX	10	mail\.x\.test\.$" "$f" || { cat "$f"; fail "MX not in the file"; }
grep -q "^sysop\.x\.test\.	IN	MB	host\.x\.test\.$" "$f" || { cat "$f"; fail "the operator's record was lost"; }
grep -q "update Domain.txt finished" "$WORK/root/logs/"* || fail "no update lines in the log"

# Restart without a server: the names come from the file (expired by now,
# but the last resort when no server answers).
drx_cmd "exit"
drx_cmd "y"
for i in $(seq 50); do kill -0 "$DRX_PID" 2>/dev/null || break; sleep 0.1; done
kill "${NETNS_PIDS[0]}" 2>/dev/null
cp "$DRX_LOG" "$WORK/first.log"
rm -f "$WORK/root.in"
drx_start "$(drx_net)
domain suffix x.test."
drx_ask "domain test a www" "lookup www a 192\.0\.2\.10" 5
drx_ask "domain test mx x.test" "lookup x.test mx 192\.0\.2\.25" 5
echo PASS
