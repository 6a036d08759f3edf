#!/usr/bin/env bash
# drx on a TAP device against the Linux kernel: pings both ways with
# reassembly and fragmentation, ARP learnt on both sides, UDP port
# unreachable, and what drx puts on the wire checked by tshark.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin inettap
netns_tap "$TAP" 192.0.2.1/24

drx_start "ip address 192.0.2.2
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
ifconfig ec0 broadcast 192.0.2.255
ip hport ec0 on"

retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping on $TAP"

cap="$WORK/cap.pcap"
capture_start "$cap" -i "$TAP"
# The kernel asks again, so that drx's ARP reply is in the capture.
nsx ip neigh flush dev "$TAP"

for size in 56 4000 20000; do
    out=$(nsx ping -c 3 -i 0.2 -W 2 -s "$size" 192.0.2.2) || fail "ping -s $size: $out"
    echo "$out" | grep -q " 3 received" || fail "ping -s $size lost replies: $out"
done

# drx's own ping reaches the kernel.
drx_cmd "ping 192.0.2.1"
drx_wait "192\.0\.2\.1: rtt [0-9]+" 5 || fail "drx ping got no reply"

# Each side learnt the other's station address.
kmac=$(nsx cat /sys/class/net/"$TAP"/address)
drx_cmd "arp"
drx_wait "192\.0\.2\.1 +10 Mb Ethernet .*$kmac" 5 || fail "drx's arp does not show the kernel's $kmac"
drx_cmd "etherstat"
drx_wait "Controller 0, Ethernet address" 5 || fail "no etherstat"
dmac=$(grep -Eo "Controller 0, Ethernet address [0-9a-f:]+" "$DRX_LOG" | awk '{print $5}' | tail -1)
[ -n "$dmac" ] && [ "$dmac" != "$kmac" ] || fail "drx's address '$dmac' is not its own"
[ $(( 0x${dmac:0:2} & 2 )) -eq 2 ] || fail "drx's address $dmac is not locally administered"
nsx ip neigh show 192.0.2.2 | grep -qi "lladdr $dmac" || fail "kernel neighbour table lacks $dmac: $(nsx ip neigh)"
drx_cmd "ip heard"
drx_wait "^192\.0\.2\.1 +ec0 +[0-9:]+ +[0-9]+" 5 || fail "ip heard does not list the kernel on ec0"
drx_cmd "ifconfig ec0"
drx_wait "Link addr $dmac" 5 || fail "ifconfig does not show the Ethernet address"

# UDP to a port nobody holds draws port unreachable at the kernel's socket.
nsx /usr/bin/python3 - <<'PY' || fail "no ICMP port unreachable for a closed UDP port"
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect(("192.0.2.2", 9999))
s.send(b"anyone?")
try:
    s.recv(100)
except ConnectionRefusedError:
    raise SystemExit(0)
raise SystemExit(1)
PY

sleep 0.5
kill "${NETNS_PIDS[-1]}" 2>/dev/null
sleep 1

# What drx sent: header checksums right, ICMP checksums right after
# reassembly, and the fragments of the 20000-byte reply at multiples of 8.
bad=$(tshark -r "$cap" -o ip.check_checksum:TRUE -o icmp.check_checksum:TRUE \
      -Y 'ip.src==192.0.2.2 && (ip.checksum.status==0 || icmp.checksum.status==0)' 2>/dev/null | wc -l)
[ "$bad" -eq 0 ] || fail "$bad frames from drx with bad checksums"
good=$(tshark -r "$cap" -o ip.check_checksum:TRUE -Y 'ip.src==192.0.2.2 && ip.checksum.status==1' 2>/dev/null | wc -l)
[ "$good" -gt 20 ] || fail "too few checked frames from drx ($good)"

short=$(tshark -r "$cap" -Y "eth.src==$dmac && frame.len < 60" 2>/dev/null | wc -l)
[ "$short" -eq 0 ] || fail "$short frames from drx shorter than 60 bytes"
padded=$(tshark -r "$cap" -Y "eth.src==$dmac && arp && frame.len == 60" 2>/dev/null | wc -l)
[ "$padded" -gt 0 ] || fail "drx's ARP frames are not padded to 60 bytes"
tshark -r "$cap" -Y 'ip.src==192.0.2.2 && (ip.flags.mf==1 || ip.frag_offset > 0)' \
    -T fields -e ip.id -e ip.frag_offset -e ip.flags.mf -e ip.len 2>/dev/null > "$WORK/frags"
/usr/bin/python3 "$DRX_SRC/tests/inet/check_frags.py" "$WORK/frags" 20008 3 || fail "fragment offsets of drx's replies are wrong"
# An interval ping session: statistics per reply, the header again before
# the 20th.  It keeps its session (and the keyboard), so it comes last.
drx_cmd "ping 192.0.2.1 0 50"
drx_wait "^ +20 +20 +100 " 8 || fail "interval ping session did not reach 20 replies"
[ "$(grep -c "sent      rcvd    %       rtt   avg rtt      mdev" "$DRX_LOG")" -ge 2 ] \
    || fail "the column header is not repeated at the 20th reply"
grep -q "Pinging 192.0.2.1 (192.0.2.1); data 0 interval 50 ms:" "$DRX_LOG" || fail "no ping session banner"

echo "PASS"
