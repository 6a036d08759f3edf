#!/usr/bin/env python3
"""The console on a Unix socket (-S): attach, run commands, detach and attach
again while the node goes on; a second operator is refused with a message; a
client that sends garbage, or floods commands and never reads, does not stop
the node; the socket file is the owner's alone."""
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

DRX = os.environ.get("DRX_BIN", "build/drx")
SRC = os.environ.get("DRX_SRC", ".")


def fail(msg, log=None):
    print("FAIL:", msg, file=sys.stderr)
    if log and os.path.exists(log):
        print("---- drx output ----\n" + open(log, errors="replace").read()[-3000:], file=sys.stderr)
    sys.exit(1)


def attach(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(path)
    return s


def read_until(s, needle, limit=5.0):
    buf = b""
    end = time.time() + limit
    while needle not in buf and time.time() < end:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        buf += chunk
    return buf


def main():
    if not os.path.exists(DRX):
        print("SKIP: drx not built")
        return
    work = tempfile.mkdtemp(prefix="drx-consock-")
    proc = None
    try:
        root = os.path.join(work, "root")
        shutil.copytree(os.path.join(SRC, "demo"), root, ignore=shutil.ignore_patterns("logs"))
        os.makedirs(os.path.join(root, "logs"), exist_ok=True)
        path = os.path.join(work, "console")
        log = os.path.join(work, "drx.log")
        with open(log, "wb") as out:
            proc = subprocess.Popen([DRX, "-n", "-d", root, "-S", path],
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        for _ in range(50):
            if os.path.exists(path):
                break
            time.sleep(0.1)
        if not os.path.exists(path):
            fail("no console socket", log)
        mode = stat.S_IMODE(os.stat(path).st_mode)
        if mode != 0o600:
            fail("socket mode %o, not 600" % mode, log)

        a = attach(path)
        if b"attached" not in read_until(a, b"prompt."):
            fail("no greeting", log)
        a.sendall(b"ps\r\n")
        if b"cmdintrp" not in read_until(a, b"cmdintrp"):
            fail("ps gave no process list", log)

        b = attach(path)
        refused = read_until(b, b"later")
        if b"another operator is attached" not in refused:
            fail("second operator not refused: %r" % refused, log)
        b.close()

        # Garbage: NULs, 8-bit bytes, escape sequences, a long line.
        a.sendall(bytes(range(256)) + b"\x1b[21~" + b"x" * 20000 + b"\r\n")
        a.close()
        time.sleep(0.3)
        if proc.poll() is not None:
            fail("drx ended after garbage and detach", log)

        # An operator who floods commands and never reads.
        c = attach(path)
        c.sendall(b"ps\r\n" * 2000)
        time.sleep(1.0)
        if proc.poll() is not None:
            fail("drx ended under a client that never reads", log)
        c.close()
        time.sleep(0.3)

        d = attach(path)
        read_until(d, b"prompt.")
        d.sendall(b"\r\nhostname\r\n")
        got = read_until(d, b"drxdemo")
        if b"drxdemo" not in got:
            fail("re-attached console does not answer: %r" % got[-300:], log)
        d.close()

        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            fail("SIGTERM did not stop drx", log)
        if rc != 0:
            fail("drx ended with %d" % rc, log)
        if os.path.exists(path):
            fail("socket file left after exit", log)
        print("PASS: console socket attach/detach/refuse/garbage/non-reader, 0600, removed at exit")
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
