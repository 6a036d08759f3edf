"""drx's serial driver on a socat pty pair with a Python KISS TNC on the
other end: frames both ways, TNC parameters on the wire, "comm",
"asystat" and "ifconfig" output, 1 MB of random bytes at full speed, and
the TNC unplugged and plugged in again."""

import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kiss_it_common import Drx, check  # noqa: E402
from kiss_peer import KissPeer, PtyPair, kiss_frame  # noqa: E402

root = tempfile.mkdtemp(prefix="it_kiss_pty-")
line_dir = os.path.join(root, "line")
os.makedirs(line_dir)
pair = PtyPair(line_dir).start()
drx = None
tnc = None
try:
    drx = Drx(root, ["attach asy %s 4 ax25 ax0 4096 256 9600" % pair.drx_path,
                     "attach kiss ax0 2 ax2"])
    drx.cmd("ifconfig ax2", r"ax2\s+IP addr")
    tnc = KissPeer(pair.tnc_path)

    # From the TNC: data for port 0 and port 2, a command frame, a port
    # nobody has.  Until AX.25 is there the data frames are counted and
    # dropped, and the counters show it.
    tnc.send(b"\x96\x70\x9a\x9a\xc0\xdb", port=0)
    tnc.send(b"\x41\x42", port=2)
    tnc.send(b"\x19", port=0, command=1)
    tnc.send(b"\x43", port=5)
    drx.poll("ifconfig ax0", r"KISS: 2 data, 1 not data, 1 for no port")
    drx.cmd("ifconfig ax0", r"recv: ip 0 tot 4 ")
    drx.cmd("ifconfig ax2", r"recv: ip 0 tot 1 ")

    # TNC parameters: the bytes on the wire and what "param" prints.
    for words, wire, shown in [
        ("param ax0 txdelay 25", b"\xc0\x01\x19\xc0", r"TxDelay: 25\n"),
        ("param ax2 TXDELAY 25", b"\xc0\x21\x19\xc0", r"TxDelay: 25\n"),
        ("param ax0 persist 63", b"\xc0\x02\x3f\xc0", r"Persist: 63\n"),
        ("param ax2 slottime 10", b"\xc0\x23\x0a\xc0", r"SlotTime: 10\n"),
        ("param ax0 txtail 3", b"\xc0\x04\x03\xc0", r"TxTail: 3\n"),
        ("param ax0 fulldup 1", b"\xc0\x05\x01\xc0", r"FullDup: 1\n"),
        ("param ax0 hardware 219", b"\xc0\x06\xdb\xdd\xc0", r"Hardware: 219\n"),
        ("param ax0 ret", b"\xc0\xff\x00\xc0", r"Return: 0\n"),
        ("param ax2 3 5", b"\xc0\x23\x05\xc0", r"SlotTime: 5\n"),
    ]:
        drx.cmd(words, shown)
        got = tnc.read_raw(len(wire))
        if got != wire:
            # Tell a frame drx never wrote from one the pty relay held:
            # asystat counts what went into the line.
            drx.cmd("asystat", r"TX: .*\n", timeout=10)
            sys.stderr.write("socat alive: %s, late bytes: %r\n"
                             % (pair.proc.poll() is None, tnc.read_raw(64, timeout=3)))
        check(got == wire, "%s sent %r, expected %r" % (words, got, wire), drx)
    drx.cmd("param ax0 txdelay", r"Parameter txdelay not supported\n")
    drx.cmd("param ax0 nosuch 1",
            r"Unknown parameter nosuch\nValid parameters: TxDelay Persist SlotTime TxTail .* Speed .* Return2 \(or a number\)\n")
    drx.cmd("param ax0", r"param ax0\nDTR: \d+\nRTS: \d+\nSpeed: 9600\n")   # nothing else readable
    drx.cmd("param nosuch", r'Interface "nosuch" unknown\n')
    drx.cmd("param loopback", r"Not supported\n")
    drx.cmd("param ax0 speed 14400", r"Parameter speed not supported\n")
    drx.cmd("param ax0 speed 19200", r"Speed: 19200\n")
    check(tnc.read_raw(1, timeout=0.3) == b"", "reading parameters sent something", drx)

    drx.cmd('comm ax0 "KISS ON"', r"> ")
    got = tnc.read_raw(8)
    check(got == b"KISS ON\r", "comm sent %r" % got, drx)
    drx.cmd("comm ax2 x", r"Interface ax2 not asy port\n")
    drx.cmd("comm loopback x", r"Interface loopback not asy port\n")

    drx.cmd("asystat", r"ax0: \[trigger 0xc0\] 19200 bps \[@ %s,4\]\n"
                       r" RX: \d+ int, \d+ chr, \d+ hw over, \d+ hw hi, \d+ sw over, \d+ sw hi\n"
                       r" TX: \d+ int, \d+ chr, \d+ q, \d+ MS int, \d+ THRE TO\n" % pair.drx_path)
    drx.cmd("ifconfig ax0", r"ax0\s+IP addr \S+ MTU 256 Link encap AX25\n"
                            r"\s+flags 0xcb0 trace 0x0 netmask 0x00000000 broadcast \S+\n"
                            r"\s+sent: ip 0 tot \d+ idle \d+:\d\d:\d\d:\d\d\n"
                            r"\s+recv: ip 0 tot 4 idle \d+:\d\d:\d\d:\d\d\n"
                            r"  IN:\t4 pkts\n  OUT:\t\d+ pkts\n")

    # 1 MB of random bytes as fast as the pty takes them, with commands
    # asked in between: drx answers each, and its memory stays put.
    rss_before = drx.rss_kb()
    blob = random.Random(4).randbytes(1 << 20)
    answered = 0
    worst = 0.0
    for off in range(0, len(blob), 65536):
        tnc.write(blob[off:off + 65536])
        if off % (4 * 65536) == 0:
            t = time.time()
            drx.cmd("asystat", r"TX: ", timeout=5)
            worst = max(worst, time.time() - t)
            answered += 1
    check(answered == 4, "drx stopped answering under load", drx)
    pos = drx.mark()
    drx.send("asystat")
    m = drx.wait_for(r" RX: \d+ int, (\d+) chr", pos)
    check(m and int(m.group(1)) > 0, "no receive counters", drx)
    m = drx.cmd("ifconfig ax0", r"FRAMING: (\d+) frames, (\d+) too long")
    check(int(m.group(1)) > 1000, "random data made only %s frames" % m.group(1), drx)
    time.sleep(0.5)
    rss_after = drx.rss_kb()
    check(rss_after - rss_before < 4096,
          "memory grew from %d to %d kB under random input" % (rss_before, rss_after), drx)
    # The line still carries frames afterwards.
    tnc.send(b"\x00", port=0)   # flush whatever half frame the noise left
    m0 = -1
    for _ in range(50):   # until the noise is all taken in
        time.sleep(0.1)
        m = int(drx.cmd("ifconfig ax0", r"KISS: (\d+) data").group(1))
        if m == m0:
            break
        m0 = m
    tnc.send(b"\x01\x02\x03", port=0)
    drx.poll("ifconfig ax0", r"KISS: %d data" % (m0 + 1))
    sys.stderr.write("random 1 MB: slowest command answer %.2f s, rss %d -> %d kB\n"
                     % (worst, rss_before, rss_after))

    # The TNC goes away (USB unplug): reported, the interface stays.
    tnc.close()
    tnc = None
    pos = drx.mark()
    pair.stop()
    check(drx.wait_for(r"ax0: link down \(%s\)" % pair.drx_path, pos, timeout=5), "no link-down report", drx)
    drx.cmd("asystat", r"ax0: \[trigger 0xc0\] \[link down\]")
    drx.cmd("ifconfig ax2", r"ax2\s+IP addr")
    # Plugged in again under the same name: drx finds it by itself and
    # keeps what was configured (sub-port, speed).
    pos = drx.mark()
    pair.start()
    check(drx.wait_for(r"ax0: link up again", pos, timeout=10), "no link-up report", drx)
    tnc = KissPeer(pair.tnc_path)
    drx.cmd("param ax2 txdelay 7", r"TxDelay: 7\n")
    got = tnc.read_raw(4)
    check(got == b"\xc0\x21\x07\xc0", "after re-plug param sent %r" % got, drx)
    drx.cmd("param ax0 speed", r"Speed: 19200\n")
    before = int(drx.cmd("ifconfig ax2", r"recv: ip 0 tot (\d+) ").group(1))
    tnc.send(b"\x55", port=2)
    drx.poll("ifconfig ax2", r"recv: ip 0 tot %d " % (before + 1))

    # Detaching the line takes its sub-port with it.
    drx.cmd("detach ax0", r"> ")
    drx.cmd("ifconfig ax2", r'Interface "ax2" unknown\n')
    drx.cmd("asystat", r"> ")
    print("ok")
finally:
    if tnc:
        tnc.close()
    if drx:
        drx.stop()
    pair.stop()
    shutil.rmtree(root, ignore_errors=True)
