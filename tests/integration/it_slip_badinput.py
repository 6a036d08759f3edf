"""Bad input on a header-compressed SLIP line, with the Linux kernel on
the other end of a SLIP-to-TUN bridge: compressed frames naming unknown
slots, an uncompressed frame naming slot 16, truncated compressed headers,
compressed frames lost in the middle of a TCP transfer (either way),
broken escapes and a burst of random bytes; then the line detached and
attached again.  drx counts what it drops, keeps answering commands, and
the link carries pings and TCP afterwards."""

import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from slip_it_common import KERNEL, DRX_ADDR, PY, SRC, SlipRig, check, vj_counters, wait_until  # noqa: E402
import slip_bridge  # noqa: E402
from slip_bridge import slip_frame, NEW_C, NEW_S, NEW_A, TYPE_COMPRESSED  # noqa: E402

PEER = os.path.join(SRC, "tests", "tcp", "tcp_peer.py")


def tcp_datagram(seq, ack, data=b"", sport=40000, dport=9, ipid=1):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, 0x10, 8192, 0, 0) + data
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), ipid, 0, 64, 6, 0,
                               bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2])) + tcp)
    slip_bridge.set_ip_checksum(ip)
    return ip


rig = SlipRig("slbad", True)
drx = rig.drx
try:
    out = rig.nsx("ping", "-c", "2", "-i", "0.2", "-W", "2", DRX_ADDR)
    check(" 2 received" in out, "no ping before the bad input:\n" + out, drx)
    b = rig.bridge

    def settle(expect_rx, what):
        ok = wait_until(lambda: vj_counters(drx)[0] == expect_rx, 3)
        check(ok, "%s: receive counters %s, expected %s" % (what, vj_counters(drx)[0], expect_rx), drx)

    # The bridge's own traffic is held while frames are written by hand;
    # afterwards it starts afresh with uncompressed headers.
    b.paused = True
    rx0 = vj_counters(drx)[0]
    cmp_, unc, bad, tossed = rx0
    cases = [
        # compressed, explicit slot 9 that no uncompressed frame set up
        ("unknown slot", bytes([TYPE_COMPRESSED | NEW_C | NEW_A, 9, 0x12, 0x34, 5]), (0, 0, 1, 0)),
        # no slot number: the receiver is tossing now
        ("while tossing", bytes([TYPE_COMPRESSED | NEW_A, 0x12, 0x34, 5]), (0, 0, 0, 1)),
        # uncompressed TCP naming slot 16
        ("slot 16", None, (0, 0, 1, 0)),
        ("tossed after slot 16", bytes([TYPE_COMPRESSED | NEW_S, 0x12, 0x34, 5]), (0, 0, 0, 1)),
        # a good uncompressed frame for slot 3, then headers cut short
        ("uncompressed slot 3", None, (0, 1, 0, 0)),
        ("cut after the slot", bytes([TYPE_COMPRESSED | NEW_C | NEW_S, 3]), (0, 0, 1, 0)),
        ("cut in the checksum", bytes([TYPE_COMPRESSED | NEW_C | NEW_S, 3, 0x12]), (0, 0, 1, 0)),
        ("cut in a long delta", bytes([TYPE_COMPRESSED | NEW_C | NEW_S, 3, 0x12, 0x34, 0, 1]), (0, 0, 1, 0)),
        ("good compressed", bytes([TYPE_COMPRESSED | NEW_C | NEW_S, 3, 0x12, 0x34, 10]) + b"x" * 10,
         (1, 0, 0, 0)),
        ("a lone compressed byte", bytes([TYPE_COMPRESSED]), (0, 0, 1, 0)),
        ("tossed after that", bytes([0x80, 0x00]), (0, 0, 0, 1)),
    ]
    for what, frame, delta in cases:
        if frame is None:
            dg = tcp_datagram(1000, 2000)
            dg[9] = 16 if "16" in what else 3
            dg[0] |= 0x70
            frame = bytes(dg)
        b.write_line(slip_frame(frame))
        cmp_, unc, bad, tossed = [x + d for x, d in zip((cmp_, unc, bad, tossed), delta)]
        settle([cmp_, unc, bad, tossed], what)

    # Broken escapes and a burst of noise: framing copes, nothing hangs.
    b.write_line(b"\xc0\x45\xdb\x41\x00\x00\xc0\xdb\xc0\xc0\xdb\xdb\xdc\xc0")
    noise = random.Random(9).randbytes(64 * 1024)
    for off in range(0, len(noise), 4096):
        b.write_line(noise[off:off + 4096])
    b.write_line(b"\xc0")
    drx.cmd("ifconfig sl0", r"FRAMING: \d+ frames")
    drx.cmd("asystat", r"RX: ")
    rx1 = vj_counters(drx)[0]
    check(rx1[2] > bad, "random bytes made no bad compressed frames: %s" % rx1, drx)

    # The bridge starts afresh: its first TCP frames go uncompressed.
    b.vj = slip_bridge.VjCodec()
    b.paused = False
    out = rig.nsx("ping", "-c", "3", "-i", "0.2", "-W", "2", DRX_ADDR)
    check(" 3 received" in out, "no ping after the bad input:\n" + out, drx)

    # Every 40th compressed frame to drx lost in a transfer: drx's
    # decompressor rebuilds wrong headers until the next uncompressed one,
    # TCP drops them by checksum and retransmits, and the data arrive whole.
    b.lose_every = 40
    rig.nsx("timeout", "45", PY, PEER, "echo", "300000", timeout=50)
    b.lose_every = 0
    check(b.lost >= 3, "only %d frames were lost" % b.lost, drx)
    rx2, tx2 = vj_counters(drx)
    check(rx2[1] > rx1[1] + b.lost // 2, "few uncompressed frames after losses: %s" % rx2, drx)

    # The other way: compressed frames from drx lost.  The bridge expands
    # the ones after a loss into wrong headers that the kernel drops; drx
    # retransmits, its sequence number goes back, and a delta that cannot
    # be sent makes it send that segment uncompressed, which resynchronises.
    b.lose_from_drx_every = 40
    rig.nsx("timeout", "45", PY, PEER, "echo", "300000", timeout=50)
    b.lose_from_drx_every = 0
    check(b.lost_from_drx >= 3, "only %d frames from drx were lost" % b.lost_from_drx, drx)
    rx3, tx3 = vj_counters(drx)
    check(tx3[1] > tx2[1] + b.lost_from_drx // 2, "drx sent few uncompressed frames after losses: %s" % tx3, drx)
    drx.cmd("ping " + KERNEL, r"192\.0\.2\.1: rtt \d+", timeout=5)

    # Detached and attached again: the compression state starts afresh
    # (the old one is given back), and the line works at once.
    blocks = lambda: int(drx.cmd("memory", r"allocs \d+, frees \d+ \(diff (-?\d+)\)").group(1))
    before = blocks()
    drx.cmd("detach sl0", r"> ")
    drx.cmd("ifconfig sl0", r'Interface "?sl0"? unknown|unknown')
    check(blocks() < before, "detach gave nothing back", drx)
    b.paused = True
    drx.cmd("attach asy %s 4 slip sl0 65535 1500 115200 v" % rig.pair.drx_path, r"> ")
    drx.cmd("route add 192.0.2.0/24 sl0", r"> ")
    b.vj = slip_bridge.VjCodec()
    b.paused = False
    check(vj_counters(drx) == ([0, 0, 0, 0], [0, 0, 0, 0]), "counters kept over re-attach: %s"
          % (vj_counters(drx),), drx)
    rig.nsx("timeout", "20", PY, PEER, "echo", "20000", timeout=25)
    rx4, tx4 = vj_counters(drx)
    check(rx4[0] > 5 and tx4[0] > 5 and rx4[2] == 0, "re-attached line: %s %s" % (rx4, tx4), drx)
    sys.stderr.write("after bad input: receive %s, send %s, %d frames lost to drx, %d from drx\n"
                     % (rx3, tx3, b.lost, b.lost_from_drx))
finally:
    rig.close()
print("PASS")
