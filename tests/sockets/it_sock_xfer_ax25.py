#!/usr/bin/python3
"""Whole files between two drx nodes over AX.25 stream sockets: KISS on a
socat pty pair, the test-only "socket xfer" mover on both nodes (the
receiver listens on the AX.25 listening socket, the sender connects), a
binary file and a text file, sha256 equal at the far end; then the same
binary transfer through a relay that loses one frame in ten."""

import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("DRX_SRC", os.path.dirname(__file__) + "/../.."), "tests", "ax25"))
from drxnode import Hub, Node, attach  # noqa: E402

failures = []


def check(cond, what, *nodes):
    if not cond:
        failures.append(what)
        print("FAIL:", what)
        for n in nodes:
            print("---- output of", n.call, "----")
            print(n.text()[-2500:])
    return cond


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def socat_pair():
    p = subprocess.Popen(["socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"],
                         stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    ptys = []
    end = time.monotonic() + 5
    while len(ptys) < 2 and time.monotonic() < end:
        line = p.stderr.readline().decode()
        m = re.search(r"PTY is (\S+)", line)
        if m:
            ptys.append(m.group(1))
    return p, ptys


def node(call, files):
    # Each node's own directory for "socket xfer"; the environment is read
    # when drx starts.
    os.environ["DRX_TEST_FILES"] = files
    return Node(call)


def transfer(a, b, name, size_text, ascii_mode=False, timeout=60):
    """b receives what a sends; True when the receiver reported the count."""
    b.set_mark()
    a.set_mark()
    b.send("socket xfer recv ax25")
    if not check(b.wait_for("xfer: waiting", 5), "receiver waits (%s)" % name, b):
        return False
    a.send("socket xfer send ax25 ax0 %s %s%s" % (b.call, name, " ascii" if ascii_mode else ""))
    ok = b.wait_for("xfer: received %s bytes into %s" % (size_text, name), timeout)
    check(ok, "%s arrives whole" % name, a, b)
    check(a.wait_for("xfer: sent %s bytes" % size_text, 10), "sender reports %s" % name, a)
    return ok


def run_pair(ports, files, tag, lossy=False):
    fa, fb = files
    a, b = node("N0AAA", fa), node("N0BBB", fb)
    try:
        fast = ["ax25 irtt 500", "ax25 maxframe 7", "ax25 t4 60"]
        attach(a, ports[0], extra=fast)
        attach(b, ports[1], extra=fast)
        sizes = {}
        for nm in ("bin.dat", "text.txt", "small.dat"):
            sizes[nm] = os.path.getsize(os.path.join(fa, nm))
        # 9600 bit/s on the serial line: the big file takes half a minute.
        binary = "small.dat" if lossy else "bin.dat"
        if transfer(a, b, binary, str(sizes[binary]), timeout=150):
            check(sha(os.path.join(fa, binary)) == sha(os.path.join(fb, binary)),
                  "%s: binary sha256 equal" % tag)
        if not lossy and transfer(a, b, "text.txt", str(sizes["text.txt"]), ascii_mode=True):
            check(sha(os.path.join(fa, "text.txt")) == sha(os.path.join(fb, "text.txt")),
                  "%s: text sha256 equal (line ends come back as they left)" % tag)
        # The links are gone once both sides are done; the sockets too.
        time.sleep(1.5)
        a.set_mark()
        a.send("ax25 status")
        a.send("socket")
        time.sleep(0.5)
        check("Connected" not in a.since() and "AX25 I" not in a.since(),
              "%s: nothing left behind on the sender" % tag, a)
    finally:
        a.close()
        b.close()


def main():
    work = tempfile.mkdtemp(prefix="sockxfer_")
    try:
        fa, fb = os.path.join(work, "a"), os.path.join(work, "b")
        os.makedirs(fa)
        os.makedirs(fb)
        rnd = random.Random(8)
        with open(os.path.join(fa, "bin.dat"), "wb") as f:
            # Every byte value, KISS's FEND and FESC among them, and a run
            # of carriage returns and line feeds a text mode would change.
            f.write(bytes(range(256)) * 4 + b"\r\n\r\r\n\n" * 50 + bytes(rnd.randrange(256) for _ in range(40000)))
        with open(os.path.join(fa, "small.dat"), "wb") as f:
            f.write(bytes(rnd.randrange(256) for _ in range(12000)))
        with open(os.path.join(fa, "text.txt"), "w") as f:
            for i in range(300):
                f.write("line %04d %s\n" % (i, "text " * (i % 13)))

        sp, ptys = socat_pair()
        try:
            if check(len(ptys) == 2, "socat made a pty pair"):
                run_pair(ptys, (fa, fb), "pty pair")
        finally:
            sp.terminate()
            sp.wait(timeout=5)

        hub = Hub(2, loss=0.1, seed=5)
        try:
            run_pair(hub.ports, (fa, fb), "lossy relay", lossy=True)
        finally:
            hub.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("FAILURES:", failures)
        sys.exit(1)
    print("PASS")


main()
