"""A KISS peer on a pty floods drx's AX.25 port the way a hostile station
could: UI frames from 20 000 made-up callsigns, then SABMs from 2 000 with no
service listening.  drx must go on answering commands at once, keep the
heard list and the link blocks at their bounds, and its memory must stay
flat; the links nobody accepted are gone after their few DISC retries."""

import os
import re
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from kiss_it_common import Drx, check  # noqa: E402
from kiss_peer import KissPeer, PtyPair, kiss_frame  # noqa: E402


def addr(call, last, c_bit):
    c = call.ljust(6)[:6].encode()
    return bytes(b << 1 for b in c) + bytes([0x60 | (0x80 if c_bit else 0) | (1 if last else 0)])


def frame(dest, src, control, pid=None):
    # A version 2 command: C bit set in the destination only.
    f = addr(dest, False, True) + addr(src, True, False) + bytes([control])
    return f + (bytes([pid]) + b"flood" if pid is not None else b"")


root = tempfile.mkdtemp(prefix="it_ax25_flood-")
line_dir = os.path.join(root, "line")
os.makedirs(line_dir)
pair = PtyPair(line_dir).start()
drx = None
tnc = None
try:
    # A short T1 so that the DISC retries of the unaccepted links end soon.
    drx = Drx(root, ["ax25 mycall N0NODE",
                     "ax25 irtt 100",
                     "ax25 t3 1000",
                     "attach asy %s 4 ax25 ax0 4096 256 9600" % pair.drx_path,
                     "ax25 hport ax0 on"])
    drx.cmd("ax25 hsize", r"Max ax-heard: 200")
    drx.cmd("ax25 maxlinks", r"Max links: 128")
    drx.cmd("ax25 orphanretry", r"Unaccepted link retries: 3")
    tnc = KissPeer(pair.tnc_path)
    # What drx sends back (UAs, DISCs) is read and dropped, as a TNC would
    # put it on the air; a full line would otherwise stop both ends.
    stop_drain = threading.Event()

    def drain():
        while not stop_drain.is_set():
            try:
                os.read(tnc.fd, 65536)
            except BlockingIOError:
                time.sleep(0.005)
            except OSError:
                return
    drainer = threading.Thread(target=drain, daemon=True)
    drainer.start()

    def flood(frames, label):
        worst = 0.0
        for i in range(0, len(frames), 500):
            tnc.write(b"".join(kiss_frame(f) for f in frames[i:i + 500]))
            t = time.time()
            drx.cmd("ax25 hsize", r"Max ax-heard", timeout=5)
            worst = max(worst, time.time() - t)
        check(worst < 2.0, "%s: a command took %.1f s to answer" % (label, worst), drx)
        return worst

    # Warm up, then measure: the flood itself must not move the memory.
    flood([frame("QST", "W%05d" % i, 0x03, 0xF0) for i in range(2000)], "warm-up")
    time.sleep(0.5)
    rss_before = drx.rss_kb()
    worst_ui = flood([frame("QST", "N%05d" % i, 0x03, 0xF0) for i in range(20000)], "UI flood")
    drx.poll("ax25 heard ax0", r"N19999")
    heard = re.findall(r"[NW]\d{5}", drx.cmd("ax25 heard ax0", r"Station").string)
    check(len(heard) <= 200, "heard list holds %d stations" % len(heard), drx)

    worst_sabm = flood([frame("N0NODE", "S%05d" % i, 0x3F) for i in range(2000)], "SABM flood")
    time.sleep(0.5)
    links = re.findall(r"S\d{5}", drx.cmd("ax25 status", r"> ").string)
    check(len(links) <= 128, "%d link blocks after the SABM flood" % len(links), drx)
    rss_after = drx.rss_kb()
    check(rss_after - rss_before < 2048,
          "memory grew from %d to %d kB under the floods" % (rss_before, rss_after), drx)
    # Nobody answers the DISCs: after a few retries no such link is left.
    gone = False
    for _ in range(60):
        if not re.findall(r"S\d{5}", drx.cmd("ax25 status", r"> ").string):
            gone = True
            break
        time.sleep(0.5)
    check(gone, "links nobody accepted are still there:\n" + drx.cmd("ax25 status", r"> ").string[:1500], drx)
    sys.stderr.write("UI flood: slowest answer %.2f s; SABM flood %.2f s; %d links; rss %d -> %d kB\n"
                     % (worst_ui, worst_sabm, len(links), rss_before, rss_after))
finally:
    try:
        stop_drain.set()
        drainer.join(2)
    except NameError:
        pass
    if tnc:
        tnc.close()
    if drx:
        drx.stop()
    pair.stop()
    shutil.rmtree(root, ignore_errors=True)
print("PASS")
