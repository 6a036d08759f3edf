#!/usr/bin/env bash
# Hostile input from the kernel's side of the TAP, crafted with scapy: drx
# drops and counts it, keeps its reassembly memory bounded and released on
# its timer, and still answers a ping afterwards.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin inetbad
netns_tap "$TAP" 192.0.2.1/24

drx_start "ip address 192.0.2.2
ip rtimer 8
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
ifconfig ec0 broadcast 192.0.2.255"

retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping"
dmac=$(nsx ip neigh show 192.0.2.2 | grep -Eo 'lladdr [0-9a-f:]+' | awk '{print $2}')
[ -n "$dmac" ] || fail "no neighbour entry for drx"
kmac=$(nsx cat /sys/class/net/"$TAP"/address)

nsx /usr/bin/python3 - "$TAP" "$dmac" "$kmac" <<'PY' || fail "scapy checks failed"
import sys, logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import Ether, IP, ICMP, UDP, ARP, Raw, sendp, srp1, conf, fragment
conf.verb = 0
tap, dmac, kmac = sys.argv[1:4]
K, D = "192.0.2.1", "192.0.2.2"
eth = Ether(src=kmac, dst=dmac)

def raw_ip(b):
    return eth / Raw(bytes(b))

bad = []
good = bytes(IP(src=K, dst=D) / ICMP(id=7, seq=1) / (b"x" * 32))
b = bytearray(good); b[10] ^= 0xff; bad.append(b)                       # bad header checksum
b = bytearray(good); b[0] = 0x44; bad.append(b)                         # header length 16
b = bytearray(good); b[0] = 0x4f; bad.append(b[:40])                    # header beyond the packet
bad.append(bytearray(good[:30]))                                        # truncated datagram
bad.append(bytearray(good[:12]))                                        # not even a header
b = bytearray(bytes(IP(src=K, dst=D, len=20000) / ICMP() / b"y")); bad.append(b)   # length lies
for b in bad:
    sendp(raw_ip(b), iface=tap)
# TTL 0 and 1 addressed to drx itself: delivered, answered.
for ttl in (0, 1):
    r = srp1(eth / IP(src=K, dst=D, ttl=ttl) / ICMP(id=9, seq=ttl), iface=tap, timeout=2)
    assert r is not None and r.haslayer(ICMP) and r[ICMP].type == 0, ("ttl", ttl, r)
# TTL 1 to be forwarded: time exceeded... there is no route, so unreachable.
r = srp1(eth / IP(src=K, dst="203.0.113.9", ttl=1) / ICMP(), iface=tap, timeout=2)
assert r is not None and r[ICMP].type in (3, 11), r
# Overlapping and duplicated fragments of one echo request still reassemble.
req = IP(src=K, dst=D, id=4242) / ICMP(id=11, seq=1) / (bytes(range(256)) * 8)
frs = fragment(req, fragsize=512)
crafted = [frs[2], frs[0], frs[0], frs[1]]
over = frs[1].copy(); crafted.append(over)            # duplicate of a middle piece
crafted += frs[3:]
sendp([eth / f for f in crafted], iface=tap)
import time
time.sleep(0.5)
# 1000 trains that never complete.
trains = [eth / IP(src=K, dst=D, id=10000 + i, flags="MF", frag=0, proto=17) / (b"z" * 1024) for i in range(1000)]
sendp(trains, iface=tap)
# Oversized: a fragment reaching past 65535 bytes.
sendp(eth / IP(src=K, dst=D, id=777, frag=8189, proto=1) / (b"o" * 64), iface=tap)
# ARP replies nobody asked for, and a broadcast storm.
sendp([Ether(src=kmac, dst=dmac) / ARP(op=2, hwsrc="02:de:ad:be:ef:01", psrc="192.0.2.77",
                                       hwdst=dmac, pdst="192.0.2.78") for _ in range(50)], iface=tap)
storm = [Ether(src=kmac, dst="ff:ff:ff:ff:ff:ff") / IP(src=K, dst="192.0.2.255") / UDP(sport=1000, dport=520) / b"s"
         for _ in range(1000)]
storm += [Ether(src=kmac, dst="ff:ff:ff:ff:ff:ff") / IP(src=K, dst="192.0.2.255") / ICMP() for _ in range(300)]
sendp(storm, iface=tap)
PY

drx_cmd "ip status"
drx_wait "ipInHdrErrors +[1-9]" 5 || fail "header errors not counted"
drx_wait "ipReasmOKs +[1-9]" 5 || fail "overlapping fragments did not reassemble"
grep -q "Reassembly fragments:" "$DRX_LOG" || fail "the incomplete trains are not listed"
# The trains go when their 8-second timer runs out (long enough that a
# loaded machine still lists them above; polled here, bounded).
released=0
for _ in $(seq 1 20); do
    sleep 1
    lines=$(wc -l < "$DRX_LOG")
    drx_cmd "ip status"
    for ((w = 0; w < 50; w++)); do
        tail -n +"$((lines + 1))" "$DRX_LOG" | grep -q "ipFragCreates" && break
        sleep 0.1
    done
    # No answer yet (a loaded machine): ask again rather than read the
    # missing list as released.
    if ! tail -n +"$((lines + 1))" "$DRX_LOG" | grep -q "ipFragCreates"; then
        echo "SLOW: no answer to ip status in 5 s" >&2
        continue
    fi
    sleep 0.3    # the list follows the counters in the same reply
    if ! tail -n +"$((lines + 1))" "$DRX_LOG" | grep -q "Reassembly fragments:"; then released=1; break; fi
done
[ "$released" = 1 ] || fail "reassembly memory not released on its timer"
tail -n +"$((lines + 1))" "$DRX_LOG" | grep -Eq "ipReasmFails +[1-9][0-9]{2,}" || fail "expired trains not counted"
drx_cmd "arp"
drx_wait "reqst out" 5
grep -q "192.0.2.77 " "$DRX_LOG" && fail "an unsolicited ARP reply created an entry"

# ARP requests for drx's address from 6 000 senders, half of them off the
# interface's network: answered, but only on-link senders are learnt, and
# the table stays within its bound while drx goes on answering pings.
nsx /usr/bin/python3 - "$TAP" "$kmac" <<'PY' || fail "ARP flood"
import sys, random, logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import Ether, ARP, sendp, conf
conf.verb = 0
tap, kmac = sys.argv[1:3]
rnd = random.Random(11)
flood = []
for i in range(6000):
    hw = "02:%02x:%02x:%02x:%02x:%02x" % tuple(rnd.randrange(256) for _ in range(5))
    src = "10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255) if i % 2 else "192.0.2.%d" % (3 + i % 250)
    flood.append(Ether(src=kmac, dst="ff:ff:ff:ff:ff:ff") / ARP(op=1, hwsrc=hw, psrc=src, pdst="192.0.2.2"))
sendp(flood, iface=tap)
PY
nsx ping -c 3 -i 0.3 -W 2 192.0.2.2 >/dev/null || fail "no ping answer after the ARP flood"
lines=$(wc -l < "$DRX_LOG")
drx_cmd "arp maxentries"
drx_wait "Max entries: 512" 5 || fail "arp maxentries not shown"
drx_cmd "arp"
drx_wait "IP addr +Type" 5 || fail "no arp listing"
sleep 1
tail -n +"$((lines + 1))" "$DRX_LOG" | grep -Eq "^10\.[0-9.]+ +10 Mb" && fail "off-subnet ARP senders were learnt"
n=$(tail -n +"$((lines + 1))" "$DRX_LOG" | grep -Ec "^192\.0\.2\.[0-9]+ +10 Mb")
[ "$n" -ge 100 ] && [ "$n" -le 512 ] || fail "$n on-link entries after the ARP flood"

retry 5 nsx ping -c 2 -W 1 192.0.2.2 || fail "drx does not answer ping after the bad input"
kill -0 "$DRX_PID" || fail "drx died"
echo PASS
