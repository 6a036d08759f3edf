#!/usr/bin/env bash
# With checksum and segmentation offload on the TAP, the kernel hands drx
# super-frames of many segments: drx cuts them and its TCP gets the bytes
# unchanged (sha256 through the echo service and over drx's own
# connection), also when whole super-frames and drx's frames are lost.
# drx joins runs of its own segments into super-frames the same way.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin offl
netns_tap "$TAP" 192.0.2.1/24
PEER="/usr/bin/python3 $DRX_SRC/tests/tcp/tcp_peer.py"

export DRX_TEST_SERVICES=echo:7,relay:1999
drx_start "ip address 192.0.2.2
tcp mss 1460
tcp window 65535
tcp irtt 100
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping on $TAP"

st() { nsx cat /sys/class/net/$TAP/statistics/$1; }
tx0=$(st tx_packets)
rx0=$(st rx_packets)
nsx timeout 60 $PEER echo 8000000 || fail "8 MB through drx's echo"
nsx timeout 60 $PEER relay 4000000 || fail "4 MB over drx's own connection"
drx_cmd "etherstat"
drx_wait "^xmit " 5 || fail "no etherstat"
read -r recv bad _ <<<"$(grep -A1 '^recv ' "$DRX_LOG" | tail -1)"
xmit=$(grep -A1 '^xmit ' "$DRX_LOG" | tail -1 | awk '{print $1}')
tx=$(( $(st tx_packets) - tx0 ))
rx=$(( $(st rx_packets) - rx0 ))
[ "$bad" = 0 ] || fail "drx counted $bad bad frames"
# The kernel counts a super-frame once, drx each of its segments.
[ "$recv" -gt $((tx * 3 / 2)) ] || fail "no super-frames: kernel sent $tx, drx received $recv"
[ "$xmit" -gt $((rx * 3 / 2)) ] || fail "drx joined no segments: it sent $xmit, the kernel took $rx writes"

# Traced, the frames show whole checksums both ways: a checksum left to the
# host (in the kernel's super-frames and drx's own segments) is finished
# for the trace.
drx_cmd "trace ec0 0x11 $WORK/ec0.trace"
nsx timeout 30 $PEER echo 300000 || fail "300 KB through drx's echo while traced"
drx_cmd "trace ec0 off"
sleep 0.3
traced=$(grep -c "prot TCP" "$WORK/ec0.trace")
[ "${traced:-0}" -gt 100 ] || fail "the trace shows only ${traced:-0} TCP frames"
grep -q "CHECKSUM ERROR" "$WORK/ec0.trace" && fail "a traced frame has a bad checksum: $(grep -m1 -B3 'CHECKSUM ERROR' "$WORK/ec0.trace")"

# Loss behind the cut: a dropped super-frame is a hole of many segments,
# later data arrives ahead of it and the kernel's retransmissions are cut
# anew; drx must still deliver every byte once and in order.
sed "s/TAPNAME/$TAP/g" <<'NFT' | nsx nft -f - || fail "nft rules"
table inet lossy {
    chain in { type filter hook input priority 0; iifname "TAPNAME" numgen random mod 100 < 3 drop; }
    chain out { type filter hook output priority 0; oifname "TAPNAME" numgen random mod 100 < 3 counter drop; }
}
NFT
nsx timeout 90 $PEER echo 2000000 || fail "2 MB through drx's echo with loss"
dropped=$(nsx nft list chain inet lossy out | grep -Eo "packets [0-9]+" | grep -Eo "[0-9]+")
[ "${dropped:-0}" -gt 0 ] || fail "the loss rule dropped nothing"
nsx nft delete table inet lossy
echo "PASS: offloaded super-frames arrive intact ($tx from the kernel, $recv segments in drx;" \
    "$xmit segments from drx in $rx writes)"
