"""tip on a serial interface over a socat pty pair, with a Python peer on
the far end: text both ways (line feed sent as carriage return, top bits
cleared), the refusals (unknown interface, not a serial port, a second tip
on the same port), and the port handed back to the stack when the session
is reset, so that a new tip works again and no tip process is left."""

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
from kiss_it_common import Drx  # noqa: E402
from kiss_peer import KissPeer, PtyPair  # noqa: E402

F10 = "\x1b[21~"


def read_until(peer, want, timeout=5.0):
    got = bytearray()
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            chunk = os.read(peer.fd, 4096)
            got += chunk
            if want in got:
                return bytes(got)
        except BlockingIOError:
            time.sleep(0.02)
    raise AssertionError("peer did not get %r, got %r" % (want, bytes(got)))


root = tempfile.mkdtemp(prefix="it_tip_pty-")
line_dir = os.path.join(root, "line")
os.makedirs(line_dir)
pair = PtyPair(line_dir).start()
drx = peer = None
try:
    drx = Drx(root, ["attach asy %s 4 slip sl0 4096 256 9600" % pair.drx_path])
    drx.cmd("ifconfig sl0", r"sl0\s+IP addr")
    peer = KissPeer(pair.tnc_path)

    drx.cmd("tip nosuch", r'Interface "nosuch" unknown')
    drx.cmd("tip loopback", r"Interface loopback not asy port")

    for round_ in (1, 2):
        pos = drx.mark()
        drx.send("tip sl0")
        # The far end talks first (again until tip has the port: before, the
        # stack reads the line); the top bit of every byte is cleared.
        for _ in range(25):
            peer.write(b"OK from the modem\r\n" + bytes([0xc1, 0xc2]) + b"\r\n")
            m = drx.wait_for(r"OK from the modem\r?\nAB", pos, timeout=0.2)
            if m:
                break
        assert m, "tip did not show the line's text: %r" % drx.since(pos)
        drx.send("ps")  # typed into the tip session: goes to the line
        read_until(peer, b"ps\r")
        drx.send("ATZ")
        read_until(peer, b"ATZ\r")
        # The command session: the port is taken while tip runs.
        drx.proc.stdin.write(F10.encode())
        drx.proc.stdin.flush()
        time.sleep(0.3)
        drx.cmd("ps", r"sl0 tip in(.|\n)*sl0 tip out|sl0 tip out(.|\n)*sl0 tip in")
        drx.cmd("tip sl0", r"tip or dialer session already active on sl0")
        drx.cmd("reset 1", r"zavo> ")
        time.sleep(0.5)
        pos = drx.mark()
        drx.send("ps")
        assert drx.wait_for(r"cmdintrp", pos), drx.since(pos)
        time.sleep(0.3)
        assert "tip" not in drx.since(pos), "a tip process is left: %r" % drx.since(pos)
    # The stack has the port again: what the far end sends is SLIP input.
    drx.cmd("ifconfig sl0", r"sl0\s+IP addr")
    peer.write(b"\xc0\x45\x00\x00\x14\xc0")
    drx.poll("ifconfig sl0", r"recv: ip \d+ tot [1-9]")
    print("PASS")
finally:
    if peer:
        peer.close()
    if drx:
        drx.proc.kill()
        drx.proc.wait()
    pair.stop()
    shutil.rmtree(root, ignore_errors=True)
