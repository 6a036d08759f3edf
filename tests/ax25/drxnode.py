"""A drx node for integration tests: the real binary in plain console mode
with its own root directory, driven line by line through standard input,
its output collected by a reader thread and searched with wait_for."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

F10 = "\x1b[21~"   # back to the command session


class Node:
    def __init__(self, call, drx=None, autoexec=""):
        self.call = call
        self.dir = tempfile.mkdtemp(prefix="ax25it_")
        self.root = os.path.join(self.dir, "root")
        for d in ("spool", "logs"):
            os.makedirs(os.path.join(self.root, d))
        with open(os.path.join(self.root, "autoexec.drx"), "w") as f:
            f.write(autoexec)
        self.out = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([drx or os.environ["DRX_BIN"], "-n", "-d", self.root],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.mark = 0

    def _read(self):
        while True:
            data = self.proc.stdout.read1(65536) if hasattr(self.proc.stdout, "read1") else self.proc.stdout.read(1)
            if not data:
                return
            with self.lock:
                self.out.append(data.decode(errors="replace"))

    def text(self):
        with self.lock:
            return "".join(self.out)

    def send(self, line, pause=0.2):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        time.sleep(pause)

    def keys(self, raw, pause=0.2):
        self.proc.stdin.write(raw.encode())
        self.proc.stdin.flush()
        time.sleep(pause)

    def since(self):
        """Output after the last set_mark."""
        return self.text()[self.mark:]

    def set_mark(self):
        self.mark = len(self.text())

    def wait_for(self, pattern, timeout=20, since_mark=True):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            t = self.since() if since_mark else self.text()
            if (re.search(pattern, t) if isinstance(pattern, re.Pattern) else pattern in t):
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        return False

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Hub:
    """kiss_hub.py as a child process."""

    def __init__(self, ports, loss=0.0, dup=0.0, delay=0.0, seed=1, baud=0, log=""):
        here = os.path.dirname(os.path.abspath(__file__))
        self.stats = tempfile.mktemp(prefix="ax25hub_")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "kiss_hub.py"),
                                      "--ports", str(ports), "--loss", str(loss), "--dup", str(dup),
                                      "--delay", str(delay), "--seed", str(seed), "--stats", self.stats,
                                      "--baud", str(baud), "--log", log],
                                     stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode().split()
        assert line and line[0] == "PORTS", line
        self.ports = line[1:]

    def pause(self):
        self.proc.send_signal(__import__("signal").SIGUSR1)

    def counts(self):
        try:
            with open(self.stats) as f:
                return [int(x) for x in f.read().split()]
        except (OSError, ValueError):
            return [0, 0, 0]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        try:
            os.unlink(self.stats)
        except OSError:
            pass



class Failures(list):
    """What went wrong in a test, each printed when it is found, with the end
    of what the node (and an AGW client, and Direwolf B) showed then."""

    def check(self, cond, what, node=None, agw=None, dw=None):
        if not cond:
            self.append(what)
            print("FAIL:", what)
            if agw is not None:
                print("---- received by the AGW client ----")
                print(agw.data.decode(errors="replace")[-2000:])
            if node is not None:
                print("---- end of output of", node.call, "----")
                print(node.text()[-3000:])
            if dw is not None:
                print("---- end of Direwolf B log ----")
                print(dw.log("B")[-2500:])
        return cond


def attach(node, port, name="ax0", extra=()):
    """Set the callsign and the given "ax25" defaults, then attach: a new
    interface takes the defaults current when it is made."""
    node.send("ax25 mycall " + node.call)
    for e in extra:
        node.send(e)
    node.send("attach asy %s 0 ax25 %s 4096 256 9600" % (port, name))
