"""drx on a SLIP line with the Linux kernel as the peer, through a
SLIP-to-TUN bridge on a socat pty pair: pings both ways, UDP datagrams
(whole and fragmented) answered by port unreachable,
and 1 MB through drx's TCP echo service, first with plain SLIP, then with
TCP/IP header compression on both ends of the line (the bridge speaks
RFC 1144 with its own codec).  With compression, what drx sent is also
wrapped into a PPP pcap and tshark's VJ dissector must rebuild the same
headers the bridge expanded."""

import os
import shutil
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from slip_it_common import KERNEL, DRX_ADDR, PY, SRC, SlipRig, check, vj_counters, wait_until  # noqa: E402
import slip_bridge  # noqa: E402

PEER = os.path.join(SRC, "tests", "tcp", "tcp_peer.py")

UDP_TO_DRX = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect(("%s", 4321))
for size in (9, 3000, 9, 3000, 9):   # 3000: fragments drx reassembles
    s.send(b"x" * size)
    try:
        s.recv(100)
    except ConnectionRefusedError:
        continue
    sys.exit("no port unreachable from drx for %%d bytes" %% size)
""" % DRX_ADDR

def heap_blocks(drx):
    return int(drx.cmd("memory", r"allocs \d+, frees \d+ \(diff (-?\d+)\)").group(1))


def exercise(rig, label):
    drx = rig.drx
    blocks = heap_blocks(drx)
    out = rig.nsx("ping", "-c", "3", "-i", "0.2", "-W", "2", DRX_ADDR)
    check(" 3 received" in out, "%s: kernel ping lost replies:\n%s" % (label, out), drx)
    out = rig.nsx("ping", "-c", "2", "-i", "0.2", "-W", "2", "-s", "1400", DRX_ADDR)
    check(" 2 received" in out, "%s: large ping lost replies:\n%s" % (label, out), drx)
    drx.cmd("ping " + KERNEL, r"192\.0\.2\.1: rtt \d+", timeout=5)

    rig.nsx(PY, "-c", UDP_TO_DRX, timeout=15)
    rig.nsx("timeout", "50", PY, PEER, "echo", "1000000", timeout=55)
    # Every packet compressed or expanded on the way was given back.
    wait_until(lambda: heap_blocks(drx) - blocks < 20, 3)
    grown = heap_blocks(drx) - blocks
    check(grown < 20, "%s: %d heap blocks more after the transfer" % (label, grown), drx)
    sys.stderr.write("%s: heap blocks %+d after 1 MB\n" % (label, grown))
    drx.cmd("ifconfig sl0", r"sl0\s+IP addr 192\.0\.2\.2 MTU 1500 Link encap SLIP")
    # The receive ring is big enough for the window: nothing was lost on
    # the line, so every frame the bridge sent arrived.
    m = drx.cmd("asystat", r"RX: \d+ int, \d+ chr, \d+ hw over, \d+ hw hi, (\d+) sw over")
    check(m.group(1) == "0", "%s: %s bytes lost in the receive ring" % (label, m.group(1)), drx)
    framing = lambda: drx.cmd("ifconfig sl0", r"FRAMING: (\d+) frames, 0 too long, 0 no buffer, "
                                              r"0 cut by line break").group(1)
    # Every frame the bridge wrote is framed by drx.
    check(wait_until(lambda: framing() == str(len(rig.bridge.to_drx)), 3),
          "%s: drx framed %s of %d frames" % (label, framing(), len(rig.bridge.to_drx)), drx)


def tshark_check(rig):
    """tshark rebuilds drx's compressed headers from the uncompressed ones
    before them; they must match what the bridge's decoder made.  tshark
    (4.0) takes the implied sequence delta of the 0x0F case as the IP
    payload length, TCP header included, where RFC 1144 takes the data
    length; on a connection its sequence number after a
    0x0F frame is expected ahead by the header lengths of those frames."""
    if not shutil.which("tshark"):
        return
    frames = [(t, 0, f) for t, f, pkt in rig.bridge.from_drx if pkt]
    expect = [pkt for _, f, pkt in rig.bridge.from_drx if pkt]
    kinds = [f[0] for _, f, pkt in rig.bridge.from_drx if pkt]
    path = os.path.join(rig.root, "drx-sent.pcap")
    slip_bridge.write_ppp_pcap(path, frames)
    out = subprocess.run(["tshark", "-r", path, "-T", "fields", "-E", "occurrence=f",
                          "-e", "ip.src", "-e", "ip.dst", "-e", "ip.id", "-e", "tcp.srcport",
                          "-e", "tcp.dstport", "-e", "tcp.seq_raw", "-e", "tcp.ack_raw",
                          "-e", "tcp.window_size_value", "-e", "tcp.flags"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60).stdout.decode()
    rows = out.splitlines()
    check(len(rows) == len(expect), "tshark read %d frames of %d" % (len(rows), len(expect)))
    import struct
    compared = special_d = 0
    unsure, prev_len = {}, {}
    for i, (row, pkt, kind) in enumerate(zip(rows, expect, kinds)):
        if pkt[9] != 6:
            continue
        f = row.split("\t")
        ihl = (pkt[0] & 15) * 4
        thl = (pkt[ihl + 12] >> 4) * 4
        sport, dport, seq, ack = struct.unpack("!HHII", pkt[ihl:ihl + 12])
        win = struct.unpack("!H", pkt[ihl + 14:ihl + 16])[0]
        conn = (sport, dport)
        dlen = len(pkt) - ihl - thl
        if not kind & 0x80:
            unsure[conn] = False
        elif (kind & 0x0F) == 0x0F:
            special_d += 1
            if dlen != prev_len.get(conn):
                unsure[conn] = True
        prev_len[conn] = dlen
        want = [socket.inet_ntoa(pkt[12:16]), socket.inet_ntoa(pkt[16:20]),
                "0x%04x" % struct.unpack("!H", pkt[4:6])[0], str(sport), str(dport),
                str(seq), str(ack), str(win),
                "0x%04x" % (pkt[ihl + 13] | (pkt[ihl + 12] & 1) << 8)]
        got = f[:9]
        if unsure.get(conn):
            got[5] = want[5] = "?"
        check(got == want, "frame %d (type 0x%02x): tshark %s, bridge %s" % (i, kind, got, want))
        compared += 1
    check(compared > 500, "only %d TCP frames compared with tshark" % compared)
    sys.stderr.write("tshark agreed on %d TCP frames (%d of type 0x0F)\n" % (compared, special_d))


for vj in (False, True):
    label = "compressed" if vj else "plain"
    rig = SlipRig("slt" + ("v" if vj else "p"), vj)
    try:
        exercise(rig, label)
        b = rig.bridge
        check(b.dec.errors == 0, "%s: %d SLIP escape errors from drx" % (label, b.dec.errors), rig.drx)
        check(b.not_ip == 0, "%s: %d frames from drx were not IP" % (label, b.not_ip), rig.drx)
        # (the kernel's IPv6 chatter goes to drx too, and is ignored there)
        types = {f[0] & 0xF0 for _, f, _ in b.from_drx}
        if not vj:
            check(types == {0x40}, "plain SLIP carried types %s" % sorted(types), rig.drx)
            rig.drx.cmd("ifconfig sl0", r"IN:\t\d+ pkts\n  OUT:\t\d+ pkts\n  FRAMING")
        else:
            c = b.vj.counts
            check(c["bad_in"] == 0 and c["tossed_in"] == 0, "bridge could not expand drx's frames: %s" % c)
            check(c["cmp_in"] > 300 and c["uncmp_in"] >= 1, "drx compressed little: %s" % c)
            check(c["cmp_out"] > 300, "bridge compressed little: %s" % c)
            rx, tx = vj_counters(rig.drx)
            check(rx[0] == c["cmp_out"] and rx[1] == c["uncmp_out"],
                  "drx received %s, the bridge sent %s" % (rx, c), rig.drx)
            check(rx[2] == 0 and rx[3] == 0, "drx found bad frames: %s" % rx, rig.drx)
            check(tx[0] == c["cmp_in"] and tx[1] == c["uncmp_in"],
                  "drx sent %s, the bridge received %s" % (tx, c), rig.drx)
            # compressed 1 MB: fewer bytes on the line than plain headers need
            tshark_check(rig)
        sys.stderr.write("%s: %d frames from drx, %d to drx\n" % (label, len(b.from_drx), len(b.to_drx)))
    finally:
        rig.close()
print("PASS")
