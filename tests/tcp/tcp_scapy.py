"""Hostile segments from the kernel's side (scapy), for it_tcp_badinput.sh.
  flood N        N SYNs to the echo port from random source ports
  abuse IFACE    a hand-made connection fed bad segments, then good ones"""
import random, sys, time
from scapy.all import IP, TCP, AsyncSniffer, Raw, conf, send, sr1

conf.verb = 0
D = "192.0.2.2"


def flood(n):
    rnd = random.Random(7)
    pkts = [IP(dst=D) / TCP(sport=rnd.randint(1024, 65000), dport=7, flags="S", seq=rnd.getrandbits(32))
            for _ in range(n)]
    send(pkts, inter=0)
    print(f"{n} SYNs sent")


def abuse(iface):
    sp = 40000
    sn = AsyncSniffer(iface=iface, filter=f"tcp and src host {D} and dst port {sp}")
    sn.start()
    time.sleep(0.5)
    sa = sr1(IP(dst=D) / TCP(sport=sp, dport=7, flags="S", seq=1000, options=[("MSS", 1460)]), timeout=3)
    if not sa or (sa[TCP].flags & 0x12) != 0x12:
        raise SystemExit("no SYN-ACK")
    rn = sa[TCP].seq + 1
    seq = 1001
    def tcp(**kw):
        kw.setdefault("sport", sp)
        kw.setdefault("dport", 7)
        return IP(dst=D) / TCP(**kw)
    send(tcp(flags="A", seq=seq, ack=rn))
    bad = [
        ("bad checksum", tcp(flags="PA", seq=seq, ack=rn, chksum=0x1234) / Raw(b"BAD1\r\n")),
        ("data far out of window", tcp(flags="PA", seq=seq + 200000, ack=rn) / Raw(b"BAD2\r\n")),
        ("reset out of window", tcp(flags="R", seq=seq + 200000)),
        ("SYN and FIN", tcp(flags="SF", seq=seq, ack=rn)),
        ("no flags", tcp(flags="", seq=seq) / Raw(b"BAD3\r\n")),
        ("header longer than segment", tcp(flags="PA", seq=seq, ack=rn, dataofs=15)),
    ]
    for what, p in bad:
        send(p)
        time.sleep(0.2)
    send(tcp(flags="PA", seq=seq, ack=rn) / Raw(b"GOOD\r\n"))
    time.sleep(1)
    seq += 6
    send(tcp(flags="FA", seq=seq, ack=rn + 6))
    time.sleep(0.3)
    send(tcp(flags="PA", seq=seq + 1, ack=rn + 6) / Raw(b"BAD4\r\n"))    # after our FIN
    time.sleep(1.5)
    got = sn.stop()
    # By sequence number: drx resends what we are slow to acknowledge.
    pieces = {p[TCP].seq: bytes(p[TCP].payload) for p in got if p.haslayer(Raw)}
    data = b"".join(pieces[k] for k in sorted(pieces))
    flags = [str(p[TCP].flags) for p in got]
    print("drx sent:", flags, data)
    if b"BAD" in data:
        raise SystemExit(f"drx took a bad segment: {data!r}")
    if data != b"GOOD\r\n":
        raise SystemExit(f"echo after the bad segments was {data!r}")
    if not any("F" in f for f in flags):
        raise SystemExit("drx never sent its FIN")
    # Our last ACK of drx's FIN.
    fin = [p for p in got if "F" in str(p[TCP].flags)][-1]
    send(tcp(flags="A", seq=seq + 1, ack=fin[TCP].seq + 1))
    print("bad segments ignored, connection worked and closed")


if __name__ == "__main__":
    {"flood": lambda: flood(int(sys.argv[2])), "abuse": lambda: abuse(sys.argv[2])}[sys.argv[1]]()
