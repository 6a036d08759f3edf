#!/usr/bin/env bash
# Hostile TCP input from the kernel's side with scapy: a SYN flood leaves
# drx answering pings and accepting connections with memory bounded; bad
# checksums, out-of-window data and resets, data after FIN, impossible flag
# sets and a header longer than its segment are all ignored.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin tcpb
netns_tap "$TAP" 192.0.2.1/24
PEER="/usr/bin/python3 $DRX_SRC/tests/tcp/tcp_peer.py"
SCAPY="/usr/bin/python3 $DRX_SRC/tests/tcp/tcp_scapy.py"

export DRX_TEST_SERVICES=echo:7
drx_start "ip address 192.0.2.2
tcp irtt 500
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
ifconfig ec0 broadcast 192.0.2.255"

retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping on $TAP"

nsx timeout 60 $SCAPY flood 5000 || fail "flood"
nsx ping -c 3 -i 0.3 -W 2 192.0.2.2 >/dev/null || fail "no ping answer after the SYN flood"
nsx timeout 60 $PEER echo 100000 || fail "no normal connection after the SYN flood"
drx_cmd "tcp status"
sleep 1
n=$(awk '/^&TCB/{n=0; next} /^[0-9a-f]{4} /{n++} END{print n+0}' "$DRX_LOG")
[ "$n" -le 300 ] || fail "$n control blocks after the flood"
# Nobody answers the SYN+ACKs: after 3 retries (0.5 + 1 + 2 + 4 s with an
# initial round trip of 500 ms) no half-open connection is left.
gone=
for _ in $(seq 1 30); do
    lines=$(wc -l < "$DRX_LOG")
    drx_cmd "tcp status"
    sleep 0.5
    if ! tail -n +"$((lines + 1))" "$DRX_LOG" | grep -q "SYN received"; then gone=1; break; fi
done
[ -n "$gone" ] || fail "half-open connections still there after their SYN+ACK retries"

# The kernel must not answer scapy's connection with resets of its own.
nsx nft -f - <<'NFT' || fail "nft rule"
table inet scapy {
    chain out { type filter hook output priority 0; tcp sport 40000 tcp flags & rst == rst drop; }
}
NFT
nsx timeout 60 $SCAPY abuse "$TAP" || fail "bad segments"
nsx ping -c 1 -W 2 192.0.2.2 >/dev/null || fail "drx gone after the bad segments"
echo "PASS"
