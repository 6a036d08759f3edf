#!/usr/bin/env bash
# An Ethernet interface with an MTU of 9000 carries jumbo frames both ways:
# pings of a full 9000-byte datagram from the kernel and from drx, and TCP
# through drx's echo and over drx's own connection to a kernel listener
# (sha256 checked), without offload so that the TAP sees the real frames.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin jumbo
netns_tap "$TAP" 192.0.2.1/24
ip -n "$NS" link set "$TAP" mtu 9000
PEER="/usr/bin/python3 $DRX_SRC/tests/tcp/tcp_peer.py"

export DRX_TAP_OFFLOAD=0 DRX_TEST_SERVICES=echo:7,relay:1999
drx_start "ip address 192.0.2.2
tcp mss 8960
tcp window 65535
attach 3c500 $TAP 3 arpa ec0 5 9000
ifconfig ec0 netmask ffffff00"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping on $TAP"

out=$(nsx ping -c 3 -i 0.2 -W 2 -M do -s 8972 192.0.2.2) || fail "9000-byte ping to drx: $out"
echo "$out" | grep -q " 3 received" || fail "9000-byte pings to drx lost: $out"
drx_cmd "ping 192.0.2.1 8972"
drx_wait "192\.0\.2\.1: rtt [0-9]+" 5 || fail "drx's 9000-byte ping got no reply"

rx0=$(nsx cat /sys/class/net/$TAP/statistics/rx_packets)
nsx timeout 60 $PEER echo 3000000 || fail "3 MB through drx's echo at MTU 9000"
nsx timeout 60 $PEER relay 3000000 || fail "3 MB over drx's connection at MTU 9000"

# 6 MB each way in frames of up to 9014 bytes: well under 2000 frames from
# drx if its segments were jumbo, over 8000 had they been cut to 1500.
st() { nsx cat /sys/class/net/$TAP/statistics/$1; }
rx=$(( $(st rx_packets) - rx0 ))
[ "$rx" -lt 3000 ] || fail "drx sent $rx frames for 12 MB: not jumbo frames"
drx_cmd "etherstat"
drx_wait "^xmit " 5 || fail "no etherstat"
bad=$(grep -A1 '^recv ' "$DRX_LOG" | tail -1 | awk '{print $2}')
[ "$bad" = 0 ] || fail "drx counted $bad bad frames"
echo "PASS: MTU 9000 carries ping and TCP both ways ($rx frames from drx)"
