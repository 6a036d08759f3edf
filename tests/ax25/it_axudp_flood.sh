#!/usr/bin/env bash
# Hostile datagrams at an AX.25-over-UDP port: random bytes, cut frames,
# wrong CRCs and 10 000 good frames from forged sources.  Everything is
# counted and dropped (or, with strangers accepted, learned into a table
# that stays at its bound); the heap stays flat and the console answers.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
/usr/bin/python3 -c 'import scapy' 2>/dev/null || netns_skip "scapy not installed"
netns_begin axflood
NS_PEER=$(netns_new axfloodp) || fail "namespace"
NETNS_LIST+=("$NS_PEER")
idx=$(( $$ % 100000 ))
ip link add "fa$idx" netns "$NS" type veth peer name "fb$idx" netns "$NS_PEER" || fail "veth"
ip -n "$NS" addr add 192.0.2.1/24 dev "fa$idx"
ip -n "$NS_PEER" addr add 192.0.2.2/24 dev "fb$idx"
ip -n "$NS" link set "fa$idx" up
ip -n "$NS_PEER" link set "fb$idx" up
for k in all default "fa$idx"; do ip netns exec "$NS" sysctl -qw "net.ipv4.conf.$k.rp_filter=0"; done
# Forged sources are answered (ICMP, ARP) towards the peer, not looked for.
ip -n "$NS" route add default via 192.0.2.2
drx_start "ax25 mycall N0ME
attach axudp ax0 10093 256
axip ax0 add N0PEER 192.0.2.2"
drx_wait 'zavo>' 5 || fail "no start"
mac=$(ip -n "$NS" -o link show "fa$idx" | grep -o 'link/ether [0-9a-f:]*' | awk '{print $2}')

flood() {   # $1: what to send
ip netns exec "$NS_PEER" /usr/bin/python3 - "$1" "fb$idx" "$mac" <<'PY'
import random, sys
from scapy.all import Ether, IP, UDP, Raw, sendp, conf
conf.verb = 0
what, dev, mac = sys.argv[1:4]
rnd = random.Random(7)
def call(t, last=False):
    b = bytes(ord(c) << 1 for c in t.ljust(6))
    return b + bytes([0x60 | (1 if last else 0)])
def crc(b):
    c = 0xffff
    for x in b:
        c ^= x
        for _ in range(8):
            c = (c >> 1) ^ 0x8408 if c & 1 else c >> 1
    c ^= 0xffff
    return bytes([c & 0xff, c >> 8])
pkts = []
for i in range(10000 if what == "good" else 3000):
    src = "198.18.%d.%d" % (i // 250, 1 + i % 250)
    if what == "good":
        f = call("N0ME") + call("X%dX" % (i % 9999), True) + b"\x03\xf0hello"
        data = f + crc(f)
    else:
        k = i % 3
        n = rnd.randrange(0, 300)
        data = bytes(rnd.randrange(256) for _ in range(n))
        if k == 1:
            f = call("N0ME") + call("N0PEER", True) + b"\x03\xf0" + data[:50]
            data = f + bytes([0x12, 0x34])               # wrong CRC
        elif k == 2:
            data = data[:rnd.randrange(0, 16)]           # cut short
    pkts.append(Ether(dst=mac) / IP(src=src, dst="192.0.2.1") / UDP(sport=rnd.randrange(1024, 65535), dport=10093) / Raw(data))
sendp(pkts, iface=dev)
PY
}

drx_cmd "memory"
sleep 0.3
before=$(grep -o 'heap size [0-9]*' "$DRX_LOG" | tail -1 | awk '{print $3}')
flood junk || fail "scapy"
flood good || fail "scapy"
sleep 1
drx_cmd "axip ax0"
drx_wait 'unknown senders [1-9]' 5 || fail "console silent after the flood"
line=$(grep 'frames in' "$DRX_LOG" | tail -1)
unknown=$(echo "$line" | grep -o 'unknown senders [0-9]*' | awk '{print $3}')
crcerr=$(echo "$line" | grep -o 'crc errors [0-9]*' | awk '{print $3}')
[ "$unknown" -ge 9000 ] || fail "only $unknown strangers counted: $line"
[ "$crcerr" -ge 900 ] || fail "only $crcerr CRC errors counted: $line"
echo "$line" | grep -q "frames in 0 " || fail "forged frames got in: $line"
drx_cmd "memory"
sleep 0.5
after=$(grep -o 'heap size [0-9]*' "$DRX_LOG" | tail -1 | awk '{print $3}')
[ "$after" -le $((before + 65536)) ] || fail "heap grew from $before to $after under refused datagrams"

# Accepted strangers reach the AX.25 layer (and its heard list, which has
# bounds of its own); the interface's table stays at its size.
drx_cmd "axip ax0 strangers accept"
flood good || fail "scapy"
sleep 1
drx_cmd "axip ax0"
sleep 0.5
rows=$(awk '/^Callsign/{n=0} /^X[0-9]+X +[0-9.]+ +[0-9]+ +DL /{n++} END{print n}' "$DRX_LOG")
[ "$rows" -ge 32 ] || fail "only $rows strangers learned"
[ "$rows" -le 64 ] || fail "$rows learned rows: the table is not bounded"
drx_cmd "hostname"
drx_wait 'drx|zavo' 2 || fail "console does not answer"
echo "PASS: flood of junk and forged frames counted and dropped, learned rows bounded ($rows), heap $before -> $after while refusing"
