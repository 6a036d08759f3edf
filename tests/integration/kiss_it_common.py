"""Running drx for the KISS integration tests: a private root with an
autoexec.drx, commands on standard input (plain mode), output collected by
a reader thread so a test can wait for what a command prints."""

import os
import re
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.environ.get("DRX_SRC", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SRC, "tests", "fixtures"))
sys.path.insert(0, os.path.join(SRC, "tests", "fixtures", "direwolf"))


def drx_bin():
    b = os.environ.get("DRX_BIN")
    if not b:
        b = os.path.join(SRC, "build", "drx")
    return b


class Drx:
    def __init__(self, root, autoexec=()):
        self.root = root
        with open(os.path.join(root, "autoexec.drx"), "w") as f:
            for line in autoexec:
                f.write(line + "\n")
        self.out = ""
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([drx_bin(), "-d", root], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, cwd=root, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            with self.lock:
                self.out += chunk.decode("latin-1")

    def mark(self):
        with self.lock:
            return len(self.out)

    def since(self, pos):
        with self.lock:
            return self.out[pos:]

    def wait_for(self, pattern, pos=0, timeout=5.0):
        """Waits until the output after pos matches; returns the match or None."""
        rx = re.compile(pattern, re.S)
        deadline = time.time() + timeout
        while time.time() < deadline:
            m = rx.search(self.since(pos))
            if m:
                return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        return None

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def cmd(self, line, expect, timeout=5.0):
        pos = self.mark()
        self.send(line)
        m = self.wait_for(expect, pos, timeout)
        if not m:
            raise AssertionError("no %r after %r; output was:\n%s" % (expect, line, self.since(pos)))
        return m

    def poll(self, line, expect, timeout=5.0):
        """Repeats a command until its output matches (for counters that
        move in the background); returns the match."""
        deadline = time.time() + timeout
        while True:
            pos = self.mark()
            self.send(line)
            self.wait_for(r"> $", pos, 2.0)
            m = re.compile(expect, re.S).search(self.since(pos))
            if m or time.time() > deadline:
                if not m:
                    raise AssertionError("no %r from %r; last output:\n%s" % (expect, line, self.since(pos)))
                return m
            time.sleep(0.1)

    def rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.send("exit")
                self.send("y")
                self.proc.wait(timeout=10)
            except Exception:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def check(cond, what, drx=None):
    if not cond:
        if drx is not None:
            sys.stderr.write("---- drx output ----\n%s\n" % drx.since(0))
        raise AssertionError(what)
