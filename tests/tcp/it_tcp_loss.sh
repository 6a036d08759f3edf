#!/usr/bin/env bash
# drx's TCP through a lossy link: nftables in the namespace drops 5% of the
# TAP's packets each way at random and the transfers still arrive intact;
# a reader that stops for 10 s (zero window) and resumes gets everything;
# 200 concurrent connections leave no control block behind.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin tcpl
netns_tap "$TAP" 192.0.2.1/24
PEER="/usr/bin/python3 $DRX_SRC/tests/tcp/tcp_peer.py"

export DRX_TEST_SERVICES=echo:7,discard:9,source:19,relay:1999
drx_start "ip address 192.0.2.2
tcp mss 1460
tcp window 16384
tcp irtt 300
tcp maxwait 2000
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
ifconfig ec0 broadcast 192.0.2.255"

retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping on $TAP"

# Many connections at once, before and after: no control block or memory
# left behind.
diffs() { grep -Eo "\(diff [0-9]+\)" "$DRX_LOG" | grep -Eo "[0-9]+"; }
nsx timeout 30 $PEER many 5 || fail "a first few connections"   # ARP and caches filled
sleep 1
drx_cmd "memory status"
drx_wait "\(diff [0-9]+\)" 5 || fail "no memory status"
before=$(diffs | tail -1)
nsx timeout 60 $PEER many 200 || fail "200 concurrent connections"
sleep 1
drx_cmd "tcp status"
sleep 1
left=$(awk '/^&TCB/{n=0; next} /^[0-9a-f]{4} / && !/Time wait/{n++} END{print n+0}' "$DRX_LOG")
[ "$left" -eq 0 ] || fail "$left connections left after 200 were closed"
cur=$(grep -Eo '\( *9\)tcpCurrEstab +[0-9]+' "$DRX_LOG" | tail -1 | awk '{print $NF}')
[ "${cur:-x}" = 0 ] || fail "tcpCurrEstab is ${cur:-missing} after all closed"
drx_cmd "memory status"
for _ in $(seq 50); do [ "$(diffs | wc -l)" -ge 2 ] && break; sleep 0.1; done
after=$(diffs | tail -1)
echo "heap blocks in use: $before before, $after after 200 connections"
[ $((after - before)) -le 20 ] || fail "heap blocks in use grew from $before to $after"

# A reader that sleeps 10 s with drx's data pending.
nsx timeout 60 $PEER stall_source 300000 10 || fail "zero-window stall"

sed "s/TAPNAME/$TAP/g" <<'NFT' | nsx nft -f - || fail "nft rules"
table inet lossy {
    chain in { type filter hook input priority 0; iifname "TAPNAME" numgen random mod 100 < 5 counter drop; }
    chain out { type filter hook output priority 0; oifname "TAPNAME" numgen random mod 100 < 5 drop; }
}
NFT
cap="$WORK/loss.pcap"
capture_start "$cap" -i "$TAP" -f tcp
tsh=$CAPTURE_PID
nsx timeout 150 $PEER echo 2000000 || fail "2 MB echo through 5% loss"
nsx timeout 150 $PEER relay 1000000 || fail "1 MB over drx's connection through 5% loss"
# drx resends about what was lost on its way in, not a storm: at most a
# few segments per packet of drx's that nftables dropped.
dropped=$(nsx nft list chain inet lossy in | grep -Eo "packets [0-9]+" | grep -Eo "[0-9]+")
sleep 0.5
kill $tsh 2>/dev/null
sleep 1
rt=$(tshark -r "$cap" -Y 'ip.src==192.0.2.2 && tcp.analysis.retransmission' 2>/dev/null | wc -l)
echo "drx retransmitted $rt segments; $dropped of its packets were dropped"
[ "$dropped" -gt 0 ] || fail "no packets dropped: the loss rule did not work"
[ "$rt" -le $((3 * dropped + 10)) ] || fail "$rt retransmissions for $dropped dropped packets"
nsx nft delete table inet lossy
echo "PASS"
