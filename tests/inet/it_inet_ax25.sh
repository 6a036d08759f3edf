#!/usr/bin/env bash
# IP over AX.25 between two drx nodes joined by a KISS line (a socat pty
# pair): ARP runs over AX.25 to find the other node's callsign, and a ping
# from the kernel in one namespace crosses both nodes (Ethernet, AX.25,
# Ethernet) to the kernel in another.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
command -v socat >/dev/null || netns_skip "no socat"
netns_begin inetax
NS2=$(netns_new inetax2) || fail "second namespace"
netns_tap "$TAP" 192.0.2.1/24
nsx ip route add 10.44.0.0/24 via 192.0.2.2
nsx ip route add 198.51.100.0/24 via 192.0.2.2
TAPB="${TAP:0:13}b"
nsx ip tuntap add dev "$TAPB" mode tap

socat -d -d pty,raw,echo=0,link="$WORK/ptyA" pty,raw,echo=0,link="$WORK/ptyB" 2>"$WORK/socat.log" &
netns_track $!
for _ in $(seq 50); do [ -e "$WORK/ptyA" ] && [ -e "$WORK/ptyB" ] && break; sleep 0.1; done
[ -e "$WORK/ptyB" ] || fail "socat made no pty pair"
ptyA=$(readlink -f "$WORK/ptyA")
ptyB=$(readlink -f "$WORK/ptyB")

drx_start "ip address 192.0.2.2
ax25 mycall N0DRX-1
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
attach asy $ptyA 4 ax25 ax0 2048 256 9600
ifconfig ax0 ipaddress 10.44.0.1
ifconfig ax0 netmask ffffff00
ifconfig ax0 broadcast 10.44.0.255
route add 198.51.100.0/24 ax0 10.44.0.2" "$NS" node1
LOG1=$DRX_LOG IN1=$DRX_IN PID1=$DRX_PID
drx_start "ip address 10.44.0.2
ax25 mycall N0DRX-2
attach asy $ptyB 4 ax25 ax0 2048 256 9600
ifconfig ax0 netmask ffffff00
ifconfig ax0 broadcast 10.44.0.255
attach 3c500 $TAPB 3 arpa ec0 5 1500 198.51.100.2
ifconfig ec0 netmask ffffff00
route add default ax0 10.44.0.1" "$NS" node2
LOG2=$DRX_LOG
# Node 2's Ethernet side goes to the other namespace; node 2 keeps its TAP.
sleep 1
nsx ip link set "$TAPB" netns "$NS2" || fail "cannot move $TAPB"
ip -n "$NS2" addr add 198.51.100.1/24 dev "$TAPB"
ip -n "$NS2" link set "$TAPB" up
ip -n "$NS2" route add default via 198.51.100.2

retry 15 nsx ping -c 1 -W 1 192.0.2.2 || { DRX_LOG=$LOG1; fail "node 1 does not answer on Ethernet"; }
retry 20 nsx ping -c 1 -W 2 10.44.0.2 || { DRX_LOG=$LOG2; fail "no ping across both nodes over AX.25"; }
out=$(nsx ping -c 3 -i 0.5 -W 3 10.44.0.2) || fail "ping over AX.25: $out"
echo "$out" | grep -q " 3 received" || fail "lost replies over AX.25: $out"

# Kernel to kernel through both nodes: TTL down by two hops.
retry 10 nsx ping -c 1 -W 2 198.51.100.1 || fail "no ping from namespace to namespace through both nodes"
out=$(nsx ping -c 3 -i 0.5 -W 3 198.51.100.1) || fail "ping through both nodes: $out"
echo "$out" | grep -q " 3 received" || fail "lost replies through both nodes: $out"
echo "$out" | grep -q "ttl=62" || fail "two hops should take two from the TTL: $out"

# Node 1 learnt node 2's callsign by ARP over AX.25.
DRX_LOG=$LOG1 DRX_IN=$IN1 DRX_PID=$PID1
drx_cmd "arp"
drx_wait "10\.44\.0\.2 +AX\.25 .*N0DRX-2" 5 || fail "node 1's arp lacks N0DRX-2"
echo PASS
