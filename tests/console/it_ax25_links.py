"""Two nodes linked over AX.25-over-UDP on the loopback: a call that no
service takes is reported on the called node's console (station and port)
and "connect" there takes the link over; "exit" on the caller counts the
links in its question and disconnects them, so the far end sees the link
go at once instead of after its own timers."""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("DRX_SRC", "."), "tests", "integration"))
from kiss_it_common import Drx, check  # noqa: E402

base = 20000 + (os.getpid() % 20000)
pa, pb = base, base + 1
roots = [tempfile.mkdtemp(prefix="it_ax25_links-") for _ in range(2)]
a = b = None
try:
    b = Drx(roots[1], ["ax25 mycall N0BB", "attach axudp ax0 %d 256" % pb, "axip ax0 add N0AA 127.0.0.1 %d" % pa])
    a = Drx(roots[0], ["ax25 mycall N0AA", "attach axudp ax0 %d 256" % pa, "axip ax0 add N0BB 127.0.0.1 %d" % pb])
    a.cmd("ax25 mycall", r"N0AA")
    b.cmd("ax25 mycall", r"N0BB")

    pos = b.mark()
    a.send("connect ax0 n0bb")
    a.wait_for(r"connected to n0bb", 0, 10) or check(False, "no link from A to B", a)
    m = b.wait_for(r"\*\*\* N0AA connected on ax0 and no service listens: "
                   r"\"connect ax0 N0AA\" takes over the link", pos, 5)
    check(m, "B was not told of the call", b)
    a.send("hello from a")
    b.cmd("connect ax0 n0aa", r"hello from a", 5)

    # Back to the command session on A (F10) and leave: one link up.
    a.proc.stdin.write(b"\x1b[21~")
    a.proc.stdin.flush()
    time.sleep(0.5)
    pos = a.mark()
    a.send("exit")
    check(a.wait_for(r"1 AX\.25 link up, to be disconnected\. Are you sure\? ", pos, 5), "question", a)
    t0 = time.time()
    a.send("y")
    # B's session learns of the DISC within seconds, not after T4.
    m = b.wait_for(r"[Dd]isconnected|session [0-9]+ closed", 0, 8)
    check(m, "B still connected after A's exit", b)
    check(time.time() - t0 < 8, "DISC took too long", b)
    a.proc.wait(timeout=10)
finally:
    for n in (a, b):
        if n:
            n.stop()
    for r in roots:
        shutil.rmtree(r, ignore_errors=True)
