#!/usr/bin/env bash
# drx as a router between two TAPs whose kernel sides live in two
# namespaces: a ping from one crosses drx to the other, large enough that
# drx fragments towards the side with the small MTU.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin inetfwd
NS2=$(netns_new inetfwd2) || fail "second namespace"
TAPA="${TAP:0:13}a"
TAPB="${TAP:0:13}b"
nsx ip tuntap add dev "$TAPA" mode tap
nsx ip tuntap add dev "$TAPB" mode tap

drx_start "ip address 192.0.2.2
attach 3c500 $TAPA 3 arpa eca 5 1500 192.0.2.2
attach 3c500 $TAPB 3 arpa ecb 5 576 198.51.100.2
ifconfig eca netmask ffffff00
ifconfig ecb netmask ffffff00"
sleep 1.5
kill -0 "$DRX_PID" || fail "drx did not start"

# The second TAP's kernel side moves to the other namespace; drx keeps it.
nsx ip link set "$TAPB" netns "$NS2" || fail "cannot move $TAPB"
nsx ip addr add 192.0.2.1/24 dev "$TAPA"
nsx ip link set "$TAPA" up
nsx ip route add 198.51.100.0/24 via 192.0.2.2
ip -n "$NS2" addr add 198.51.100.1/24 dev "$TAPB"
ip -n "$NS2" link set "$TAPB" up
ip -n "$NS2" route add 192.0.2.0/24 via 198.51.100.2

retry 15 nsx ping -c 1 -W 1 198.51.100.1 || fail "no ping across drx"
# Without DF, drx fragments towards the small side.
out=$(nsx ping -M dont -c 3 -i 0.2 -W 2 -s 1400 198.51.100.1) || fail "large ping across drx: $out"
echo "$out" | grep -q " 3 received" || fail "lost replies: $out"
echo "$out" | grep -q "ttl=63" || fail "TTL not decremented by one hop: $out"
# With DF set (the kernel then learns the path MTU), drx says how small the other side is.
out=$(nsx ping -M do -c 1 -W 2 -s 1400 198.51.100.1)
echo "$out" | grep -q "mtu = 576" || fail "no fragmentation-needed with the MTU: $out"

drx_cmd "ip status"
drx_wait "ipForwDatagrams +[1-9]" 5 || fail "forwarding not counted"
drx_wait "ipFragCreates +[1-9]" 5 || fail "no fragments towards the 576-byte side"
drx_cmd "route"
drx_wait "198\.51\.100\.0 +24 +ecb" 5 || fail "route listing lacks the ecb route"
drx_cmd "etherstat"
drx_wait "Controller 1, Ethernet address" 5 || fail "etherstat lacks the second controller"
grep -q "Controller 0, Ethernet address" "$DRX_LOG" || fail "etherstat lacks the first controller"
grep -Eq "^xmit +timeout +jam +jam16" "$DRX_LOG" || fail "etherstat counters header"
echo PASS
