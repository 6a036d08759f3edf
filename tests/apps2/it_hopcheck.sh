#!/usr/bin/env bash
# hop check from drx through two kernel routers to a host three hops away,
# compared hop by hop with the kernel's traceroute over the same routers;
# then an unreachable route, a silent router and the TTL limit.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
command -v traceroute >/dev/null || netns_skip "traceroute not installed"
netns_begin hopchk
R2=$(netns_new hopchk2) || fail "second namespace"
DST=$(netns_new hopchk3) || fail "third namespace"
netns_tap "$TAP" 192.0.2.1/24
V1="v$$a"; V2="v$$b"
# Router 1 is the TAP's namespace, router 2 the next one, then the host.
nsx ip link add "${V1}x" type veth peer name "${V1}y" netns "$R2" || fail "veth 1"
nsx ip addr add 10.1.0.1/24 dev "${V1}x"
nsx ip link set "${V1}x" up
ip -n "$R2" addr add 10.1.0.2/24 dev "${V1}y"
ip -n "$R2" link set "${V1}y" up
ip -n "$R2" link add "${V2}x" type veth peer name "${V2}y" netns "$DST" || fail "veth 2"
ip -n "$R2" addr add 10.2.0.1/24 dev "${V2}x"
ip -n "$R2" link set "${V2}x" up
ip -n "$DST" addr add 10.2.0.2/24 dev "${V2}y"
ip -n "$DST" link set "${V2}y" up
nsx sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$R2" sysctl -qw net.ipv4.ip_forward=1
# Every router answers every probe: no rate limit on the errors.
for ns in "$NS" "$R2" "$DST"; do ip netns exec "$ns" sysctl -qw net.ipv4.icmp_ratelimit=0; done
nsx ip route add 10.2.0.0/24 via 10.1.0.2
ip -n "$R2" route add 192.0.2.0/24 via 10.1.0.1
ip -n "$R2" route add unreachable 10.9.0.0/24
nsx ip route add 10.9.0.0/24 via 10.1.0.2
ip -n "$DST" route add default via 10.2.0.1

drx_start "ip address 192.0.2.2
attach 3c500 $TAP 3 arpa ec0 5 1500 192.0.2.2
ifconfig ec0 netmask ffffff00
route add default ec0 192.0.2.1
hop maxwait 2"
sleep 1
kill -0 "$DRX_PID" || fail "drx did not start"
retry 10 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx not reachable on its TAP"

# The kernel's view: traceroute from router 1 sees router 2 and the host.
kern=$(nsx traceroute -n -q 1 -w 2 10.2.0.2 | awk 'NR>1 {print $2}' | tr '\n' ' ')
[ "$kern" = "10.1.0.2 10.2.0.2 " ] || fail "kernel traceroute: '$kern'"

drx_cmd "hop check 10.2.0.2"
drx_wait "hopcheck done: " 20 || fail "hop check did not end"
hops=$(sed -n '/hopcheck to 10.2.0.2/,/hopcheck done/p' "$DRX_LOG" | grep -E '^ +[0-9]+:' | awk '{print $2}' | tr '\n' ' ')
[ "$hops" = "192.0.2.1 $kern" ] || fail "drx hops '$hops', kernel from router 1 '$kern'"
grep -Eq '^  3: 10\.2\.0\.2 +\([0-9]+ ms\) \([0-9]+ ms\) \([0-9]+ ms\)$' "$DRX_LOG" || fail "third line: three answers from the host"
grep -q "hopcheck done: normal (Unreachable Port)" "$DRX_LOG" || fail "no normal end"

# A router that says the net cannot be reached ends the trace with its mark.
drx_cmd "hop check 10.9.0.5"
drx_wait "hopcheck done: !! Unreachable" 20 || fail "unreachable route did not end the trace"
grep -Eq '^  2: 10\.1\.0\.2 +\([0-9]+ ms\) !H' "$DRX_LOG" || fail "no !H mark from router 2"
grep -q "hopcheck done: !! Unreachable Host" "$DRX_LOG" || fail "wrong unreachable summary"

# Router 2 silenced: its line shows three stars; a TTL limit of 3 stops after
# two lines without reaching the host.
ip netns exec "$R2" nft add table ip hopt || fail "nft table"
ip netns exec "$R2" nft add chain ip hopt out '{ type filter hook output priority 0; }'
ip netns exec "$R2" nft add rule ip hopt out icmp type time-exceeded drop
drx_cmd "hop maxttl 3"
drx_cmd "hop check 10.2.0.2"
drx_wait "maximum TTL exceeded" 25 || fail "no maximum TTL message"
tail -n 5 "$DRX_LOG" | grep -Eq '^  2: \*\*\* \*\*\* \*\*\*$' || fail "silent router did not show three stars"
tail -n 5 "$DRX_LOG" | grep -Eq '^  3:' && fail "a third line with maxttl 3"
# Reset from the command session while probes go unanswered: the trace ends
# at once, its session and both of its sockets are gone.
drx_cmd "hop maxttl 30"
drx_cmd "hop maxwait 5"
drx_cmd "hop check 10.2.0.2"
sleep 1.5
printf '\033[21~' >&"$DRX_IN"
sleep 0.3
drx_cmd "session"
drx_wait "Hopcheck" 5 || fail "no hopcheck session while it runs"
drx_cmd "socket"
drx_wait "^ *[0-9]+ +UDP " 5 || fail "no UDP socket while the trace runs"
drx_cmd "reset 1"
sleep 1
mark=$(wc -l < "$DRX_LOG")
drx_cmd "session"
drx_cmd "socket"
sleep 0.5
tail -n +"$mark" "$DRX_LOG" | grep -q "Hopcheck" && fail "the hopcheck session is left after reset"
tail -n +"$mark" "$DRX_LOG" | grep -Eq "^ *[0-9]+ +(UDP|Raw)" && fail "a socket of the trace is left"
drx_cmd "hop queries 6"
drx_wait "Must be  0 < x <= 5" 5 || fail "queries 6 accepted"
drx_cmd "hop queries"
drx_wait "# queries each attempt: 3" 5 || fail "queries changed by a bad value"
echo PASS
