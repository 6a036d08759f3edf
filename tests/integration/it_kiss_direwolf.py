"""drx on the KISS TCP port of a real software TNC (Direwolf A of the
audio-loop fixture): a frame sent into Direwolf B's KISS port crosses the
"radio" and reaches drx's interface, a beacon drx sends comes out of B as
drx framed it; "param" commands arrive at the TNC
as KISS commands; when the modem program is restarted drx reports the lost
connection, reconnects by itself and keeps its configuration."""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kiss_it_common import Drx, check  # noqa: E402
from dwpair import DirewolfPair, ax25_address, kiss_client, kiss_frame, read_kiss_frames, ui_frame  # noqa: E402

if not shutil.which("direwolf"):
    print("direwolf not installed: skipped")
    sys.exit(0)

root = tempfile.mkdtemp(prefix="it_kiss_dw-")
dw = DirewolfPair(workdir=os.path.join(root, "dw")).start()
drx = None
try:
    addr = "127.0.0.1:%d" % dw.kiss_a
    drx = Drx(root, ["ax25 mycall N0AAA",
                     "attach asy %s 0 ax25 dw0 4096 256 9600" % addr])
    drx.poll("asystat", r"dw0: \[trigger 0xc0\] 9600 bps \[@ %s,0\]\n" % addr)
    b = kiss_client(dw.kiss_b)
    time.sleep(0.3)

    # B -> audio -> A -> drx.  drx receives exactly the KISS bytes of it.
    frame = ui_frame("N0AAA", "N0BBB", b"to drx \xc0\xdb")
    wire = kiss_frame(frame)
    b.sendall(wire)
    drx.poll("ifconfig dw0", r"KISS: 1 data, 0 not data, 0 for no port", timeout=10)
    m = drx.cmd("asystat", r" RX: \d+ int, (\d+) chr")
    check(int(m.group(1)) == len(wire), "drx read %s bytes for a %d-byte KISS frame" % (m.group(1), len(wire)), drx)

    # drx -> A -> audio -> B: a beacon (a UI frame to ID) with bytes that
    # need escaping comes out of B as drx framed it: same content, and as
    # many KISS bytes as drx wrote.
    tx0 = int(drx.cmd("asystat", r" TX: \d+ int, (\d+) chr").group(1))
    drx.cmd('ax25 bctext "drx \\xc0\\xdb beacon"', r"> ")
    drx.cmd("ax25 bc dw0", r"> ")
    got = read_kiss_frames(b, 1, timeout=10)
    check(len(got) == 1, "no beacon at B", drx)
    f = got[0]
    check(f[0] == 0x00, "command byte %#x" % f[0], drx)
    check(f[1:8] == ax25_address("ID", command=True)[:6] + f[7:8] and f[8:14] == ax25_address("N0AAA")[:6],
          "beacon addresses %s" % f[1:15].hex(), drx)
    check(f[15:17] == b"\x03\xf0" and f[17:] == b"drx \xc0\xdb beacon", "beacon body %r" % f[15:], drx)
    tx1 = int(drx.poll("asystat", r" TX: \d+ int, (\d+) chr").group(1))
    check(tx1 - tx0 == len(kiss_frame(f[1:])), "drx wrote %d bytes, B gave a %d-byte frame"
          % (tx1 - tx0, len(kiss_frame(f[1:]))), drx)

    # Parameters reach the TNC as KISS commands.
    drx.cmd("param dw0 txdelay 30", r"TxDelay: 30\n")
    drx.cmd("param dw0 persist 63", r"Persist: 63\n")
    drx.cmd("param dw0 slottime 10", r"SlotTime: 10\n")
    deadline = time.time() + 5
    while time.time() < deadline and "SlotTime = 10" not in dw.log("A"):
        time.sleep(0.1)
    log = dw.log("A")
    for text in ("TXDELAY = 30", "Persistence = 63", "SlotTime = 10"):
        check(text in log, "Direwolf did not get %s:\n%s" % (text, log), drx)

    # The modem program is restarted: drx reports it and reconnects.
    pos = drx.mark()
    b.close()
    dw.restart("A", down_seconds=1.5)
    check(drx.wait_for(r"dw0: link down \(%s\)" % addr, pos, 10), "no link-down report", drx)
    check(drx.wait_for(r"dw0: link up again \(%s\)" % addr, pos, 15), "no reconnection", drx)
    drx.poll("asystat", r"LINK: up, 1 drops, 1 reconnects")
    b = kiss_client(dw.kiss_b)
    time.sleep(0.3)
    b.sendall(kiss_frame(ui_frame("N0AAA", "N0BBB", b"again")))
    drx.poll("ifconfig dw0", r"KISS: 2 data", timeout=10)
    drx.cmd("param dw0 txdelay 20", r"TxDelay: 20\n")
    deadline = time.time() + 5
    while time.time() < deadline and "TXDELAY = 20" not in dw.log("A"):
        time.sleep(0.1)
    check("TXDELAY = 20" in dw.log("A"), "no parameter after the reconnection", drx)
    b.close()
    print("ok")
finally:
    if drx:
        drx.stop()
    dw.stop()
    shutil.rmtree(root, ignore_errors=True)
