"""drx on a KISS-over-TCP line whose far end is a small Python server on
loopback: 1 MB of random bytes at full speed (TCP is flow controlled, so
nothing may be lost and drx must keep answering), then a peer that closes
the connection in the middle of a frame, and the reconnection."""

import os
import random
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kiss_it_common import Drx, check  # noqa: E402

root = tempfile.mkdtemp(prefix="it_kiss_tcp-")
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(2)
srv.settimeout(10)
port = srv.getsockname()[1]
drx = None
try:
    drx = Drx(root, ["attach asy 127.0.0.1:%d 0 ax25 tnc0 2048 256 9600" % port])
    conn, _ = srv.accept()
    drx.poll("asystat", r"tnc0: \[trigger 0xc0\] 9600 bps \[@ 127.0.0.1:%d,0\]" % port)

    rss_before = drx.rss_kb()
    # 256 kB without a single FEND (one endless frame, to be dropped as too
    # long), then 1 MB of random bytes.
    blob = b"\x76" * (1 << 18) + random.Random(9).randbytes(1 << 20) + b"\xc0"
    sender = threading.Thread(target=conn.sendall, args=(blob,))
    t0 = time.time()
    sender.start()
    answers = 0
    while sender.is_alive() and time.time() - t0 < 60:
        drx.cmd("asystat", r"TX: ", timeout=5)
        answers += 1
        time.sleep(0.05)
    sender.join(timeout=60)
    check(not sender.is_alive(), "drx stopped reading the line", drx)
    m = drx.poll("asystat", r" RX: \d+ int, %d chr, \d+ hw over, \d+ hw hi, 0 sw over" % len(blob), timeout=20)
    rss_after = drx.rss_kb()
    check(rss_after - rss_before < 4096, "memory grew from %d to %d kB" % (rss_before, rss_after), drx)
    m = drx.cmd("ifconfig tnc0", r"FRAMING: (\d+) frames, (\d+) too long")
    check(int(m.group(1)) > 1000, "only %s frames from 1 MB of noise" % m.group(1), drx)
    check(int(m.group(2)) >= 1, "the endless frame was not dropped as too long", drx)
    sys.stderr.write("1 MB over TCP in %.2f s, %d commands answered meanwhile, rss %d -> %d kB\n"
                     % (time.time() - t0, answers, rss_before, rss_after))

    # Half a frame, then the peer goes away.
    base = drx.cmd("ifconfig tnc0", r"KISS: (\d+) data, (\d+) not data, (\d+) for no port")
    data0, noport0 = int(base.group(1)), int(base.group(3))
    pos = drx.mark()
    conn.sendall(b"\xc0\x00\xaa\xbb")
    time.sleep(0.3)
    conn.close()
    check(drx.wait_for(r"tnc0: link down \(127.0.0.1:%d\): closed by the other end; retrying" % port, pos, 5),
          "no link-down report", drx)
    conn, _ = srv.accept()
    check(drx.wait_for(r"tnc0: link up again", pos, 10), "no link-up report", drx)
    # The new connection's first bytes stand alone: CC is a frame of its
    # own (port 12, nobody there), then a whole data frame.
    conn.sendall(b"\xcc\xc0\x00\xdd\xc0")
    drx.poll("ifconfig tnc0", r"cut by line break.*KISS: %d data, \d+ not data, %d for no port"
             % (data0 + 1, noport0 + 1))
    drx.cmd("ifconfig tnc0", r"FRAMING: \d+ frames, \d+ too long, \d+ no buffer, 1 cut by line break")
    drx.cmd("param tnc0 txdelay 9", r"TxDelay: 9\n")
    conn.settimeout(5)
    got = b""
    while len(got) < 4:
        got += conn.recv(16)
    check(got == b"\xc0\x01\x09\xc0", "param after reconnection sent %r" % got, drx)
    conn.close()
    print("ok")
finally:
    if drx:
        drx.stop()
    srv.close()
    shutil.rmtree(root, ignore_errors=True)
