"""drx's packet trace of a SLIP line against tshark: "trace sl0 0x211
<file>" while the kernel pings drx, talks TCP to its echo service and
sends a datagram to a closed port; the addresses, ports, sequence
numbers, UDP and ICMP fields in the trace file must be those tshark
decodes from the same datagrams as the bridge carried, and the raw dumps
the bytes on the line.  Then with header compression: the compressed
headers drx traces as sent (change mask, connection, checksum, deltas)
must be what tshark's VJ dissector reads from the frames on the line."""

import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from slip_it_common import DRX_ADDR, PY, SRC, SlipRig, check, skip, wait_until  # noqa: E402
import slip_bridge  # noqa: E402

if not shutil.which("tshark"):
    skip("tshark not installed")
PEER = os.path.join(SRC, "tests", "tcp", "tcp_peer.py")

rig = SlipRig("sltr", False)
drx = rig.drx
try:
    tfile = os.path.join(rig.root, "sl0.trc")
    drx.cmd("trace sl0 0x211 %s" % tfile, r"> ")
    rig.nsx("ping", "-c", "3", "-i", "0.2", "-W", "2", DRX_ADDR)
    rig.nsx("timeout", "20", PY, PEER, "echo", "3000", timeout=25)
    # A datagram to a port drx does not serve: UDP in, Port Unreachable out.
    rig.nsx(PY, "-c", "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
            ".sendto(b'x' * 33, ('%s', 4321))" % DRX_ADDR)
    wait_until(lambda: sum(1 for _, f, _ in rig.bridge.from_drx if f[9] == 1 and f[20] == 3) >= 1, 3)
    drx.cmd("trace sl0 off", r"> ")
    b = rig.bridge
    dgrams = [(t, f) for t, f, _ in b.from_drx] + [(t, f) for t, f in b.to_drx]
    dgrams = [d for d in sorted(dgrams) if d[1][0] >> 4 == 4]
    pcap = os.path.join(rig.root, "line.pcap")
    with open(pcap, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 228))   # raw IPv4
        for t, d in dgrams:
            f.write(struct.pack("<IIII", int(t), int((t % 1) * 1e6), len(d), len(d)) + d)
    out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "ip.src", "-e", "ip.dst", "-e", "ip.ttl",
                          "-e", "tcp.srcport", "-e", "tcp.dstport", "-e", "tcp.seq_raw", "-e", "tcp.ack_raw",
                          "-e", "icmp.type", "-e", "icmp.ident", "-e", "icmp.seq", "-e", "icmp.code",
                          "-e", "udp.srcport", "-e", "udp.dstport", "-e", "udp.length", "-E", "occurrence=f"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30).stdout.decode()
    want_tcp, want_icmp, want_udp, want_unreach = [], [], [], []
    for row in out.splitlines():
        f = row.split("\t")
        if f[7] == "3":
            # tshark reports the UDP header enclosed in the ICMP message
            want_unreach.append((f[0], f[1], f[11], f[12], f[13]))
        elif f[11]:
            want_udp.append((f[0], f[1], f[13], f[11], f[12]))
        elif f[3]:
            ack = "%x" % int(f[6]) if f[6] else ""
            want_tcp.append((f[0], f[1], f[3], f[4], "%x" % int(f[5])))
        elif f[7]:
            want_icmp.append((f[0], f[1], f[2], {"8": "Echo Request", "0": "Echo Reply"}.get(f[7], f[7]),
                              f[8], f[9]))
    text = open(tfile, encoding="latin-1").read()
    got_tcp, got_icmp, got_udp, got_unreach = [], [], [], []
    for m in re.finditer(r"\nIP: len \d+ (\S+)->(\S+) ihl \d+ ttl (\d+)[^\n]*\n(TCP|ICMP|UDP):([^\n]*)"
                         r"(\nReturned IP: [^\n]*\nUDP: len (\d+) (\d+)->(\d+))?", text):
        src, dst, ttl, proto, rest = m.groups()[:5]
        rest = rest.strip()
        if proto == "UDP":
            t = re.match(r"len (\d+) (\d+)->(\d+)", rest)
            check(t, "UDP line %r" % rest)
            got_udp.append((src, dst) + t.groups())
        elif proto == "ICMP" and rest.startswith("type Unreachable"):
            check(rest.startswith("type Unreachable code Port") and m.group(6),
                  "unreachable dump %r" % m.group(0))
            got_unreach.append((src, dst, m.group(8), m.group(9), m.group(7)))
        elif proto == "TCP":
            t = re.match(r"(\d+)->(\d+) Seq x([0-9a-f]+)", rest)
            check(t, "TCP line %r" % rest)
            got_tcp.append((src, dst, t.group(1), t.group(2), t.group(3)))
        else:
            t = re.match(r"type (.*?) id (\d+) seq (\d+)", rest)
            check(t, "ICMP line %r" % rest)
            got_icmp.append((src, dst, ttl, t.group(1), t.group(2), t.group(3)))
    check(len(re.findall(r" - sl0 sent:", text)) > 0 and len(re.findall(r" - sl0 recv:", text)) > 0,
          "trace file lacks sent or received frames")
    check(sorted(got_icmp) == sorted(want_icmp) and len(want_icmp) >= 6,
          "ICMP in the trace %s, tshark %s" % (got_icmp, want_icmp), drx)
    check(sorted(got_tcp) == sorted(want_tcp) and len(want_tcp) >= 6,
          "TCP in the trace %s\ntshark %s" % (got_tcp, want_tcp), drx)
    check(got_udp == want_udp and len(want_udp) == 1, "UDP in the trace %s, tshark %s" % (got_udp, want_udp), drx)
    check(got_unreach == want_unreach and len(want_unreach) == 1,
          "unreachable in the trace %s, tshark %s" % (got_unreach, want_unreach), drx)
    sys.stderr.write("trace and tshark agree on %d TCP and %d ICMP datagrams\n" % (len(got_tcp), len(got_icmp)))

    # Raw dumps: the bytes on the line each way, as the bridge wrote and
    # read them (drx's sent frames in one dump each, received bytes as they
    # came off the line).
    rfile = os.path.join(rig.root, "raw.trc")
    n_from, n_to = len(b.from_drx), len(b.to_drx)
    drx.cmd("trace sl0 raw %s" % rfile, r"> ")
    rig.nsx("ping", "-c", "2", "-i", "0.2", "-W", "2", "-s", "300", DRX_ADDR)
    drx.cmd("trace sl0 off", r"> ")
    raw = {"send": b"", "recv": b""}
    text = open(rfile, encoding="latin-1").read()
    for m in re.finditer(r"\n\*\*\*\*\*\*\* raw packet dump \((send|recv) sl0\)\n(.*?)\*\*\*\*\*\*\*\n", text, re.S):
        for line in m.group(2).splitlines():
            check(re.match(r"[0-9a-f]{4}  ", line), "raw dump line %r" % line)
            raw[m.group(1)] += bytes.fromhex(line[6:54])
    sent = b"".join(slip_bridge.slip_frame(f) for _, f, _ in b.from_drx[n_from:])
    recv = b"".join(slip_bridge.slip_frame(f) for _, f in b.to_drx[n_to:])
    check(raw["send"] == sent and len(sent) > 600, "raw send dumps %d bytes, the line carried %d"
          % (len(raw["send"]), len(sent)), drx)
    check(raw["recv"] == recv and len(recv) > 600, "raw recv dumps %d bytes, the line carried %d"
          % (len(raw["recv"]), len(recv)), drx)
finally:
    rig.close()

rig = SlipRig("sltrv", True)
drx = rig.drx
try:
    tfile = os.path.join(rig.root, "sl0v.trc")
    rig.nsx("ping", "-c", "1", "-W", "2", DRX_ADDR)
    drx.cmd("trace sl0 0x211 %s" % tfile, r"> ")
    first = len(rig.bridge.from_drx)
    rig.nsx("timeout", "20", PY, PEER, "echo", "20000", timeout=25)
    drx.cmd("trace sl0 off", r"> ")
    frames = rig.bridge.from_drx[first:]
    pcap = os.path.join(rig.root, "line.pcap")
    slip_bridge.write_ppp_pcap(pcap, [(t, 0, f) for t, f, _ in frames])
    out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "ppp.protocol", "-e", "vjc.change_mask",
                          "-e", "vjc.connection_number", "-e", "vjc.checksum", "-e", "vjc.delta_window",
                          "-e", "vjc.delta_ack", "-e", "vjc.delta_seq", "-e", "vjc.delta_ipid"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30).stdout.decode()
    want = []
    for row in out.splitlines():
        f = (row.split("\t") + [""] * 8)[:8]
        if int(f[0], 16) != 0x2D:
            want.append(("plain" if int(f[0], 16) == 0x21 else "uncompressed",))
            continue
        mask = int(f[1], 16)
        deltas = []
        if (mask & 0x0F) not in (0x0B, 0x0F):
            for bit, v in ((0x02, f[4]), (0x04, f[5]), (0x08, f[6])):
                if mask & bit:
                    deltas.append(int(v) & 0xFFFF)
        ipid = int(f[7]) if mask & 0x20 else None
        want.append(("compressed", mask & 0x7F, int(f[2]) if mask & 0x40 else None, int(f[3], 16),
                     tuple(deltas), ipid))
    text = open(tfile, encoding="latin-1").read()
    got = []
    for blk in re.split(r"\n[A-Z][a-z]{2} [^\n]* - sl0 sent:\n", text)[1:]:
        if blk.startswith("serial line VJ Compressed TCP"):
            m = re.match(r"serial line VJ Compressed TCP: len +\d+\n\tchanges: 0x([0-9a-f]{2})"
                         r"(?:   connection: 0x([0-9a-f]{2}))?   TCP checksum: 0x([0-9a-f]{4})(   PUSH)?\n", blk)
            check(m, "compressed dump %r" % blk[:200])
            mask = int(m.group(1), 16)
            deltas = tuple(int(v, 16) for v in re.findall(r"\tdelta (?:WINDOW|ACK|SEQ): 0x([0-9a-f]+)", blk))
            idm = re.search(r"\tdelta ID: 0x([0-9a-f]+)\n", blk)
            check(bool(idm) == bool(mask & 0x20) and ("increment ID" in blk) != bool(mask & 0x20),
                  "ID line of %r" % blk[:200])
            check(bool(m.group(4)) == bool(mask & 0x10), "PUSH shown wrongly in %r" % blk[:200])
            # the trace shows the line's first byte: type bit and change mask
            check(mask & 0x80, "type bit missing in %r" % blk[:100])
            got.append(("compressed", mask & 0x7F, int(m.group(2), 16) if m.group(2) else None, int(m.group(3), 16),
                        deltas, int(idm.group(1), 16) if idm else None))
        elif blk.startswith("serial line VJ Uncompressed TCP"):
            got.append(("uncompressed",))
        else:
            check(blk.startswith("serial line IP: len:"), "unexpected sent dump %r" % blk[:100])
            got.append(("plain",))
    ncmp = sum(1 for g in got if g[0] == "compressed")
    check(got == want, "trace of compressed frames differs from tshark:\n%s\n%s"
          % ([g for g, w in zip(got, want) if g != w][:5], [w for g, w in zip(got, want) if g != w][:5]), drx)
    check(ncmp >= 10 and any(g[0] == "uncompressed" for g in got), "too few compressed frames traced: %s" % got)
    sys.stderr.write("trace and tshark agree on %d compressed headers\n" % ncmp)
finally:
    rig.close()
print("PASS")
