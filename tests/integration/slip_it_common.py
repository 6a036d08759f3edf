"""The set-up shared by the SLIP integration tests: a namespace with a TUN
for the kernel, a socat pty pair, the SLIP bridge between the TUN and one
pty end, and drx on the other end.  Everything is torn down by close()."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kiss_it_common import Drx, SRC, check  # noqa: E402,F401
from kiss_peer import PtyPair  # noqa: E402
import slip_bridge  # noqa: E402

PY = "/usr/bin/python3"
KERNEL, DRX_ADDR = "192.0.2.1", "192.0.2.2"


def skip(why):
    print("SKIP: %s" % why)
    sys.exit(0)


def preflight():
    if os.geteuid() != 0:
        skip("network namespaces need root")
    if not os.path.exists("/dev/net/tun"):
        skip("no /dev/net/tun")
    for tool in ("socat", "ip"):
        if not shutil.which(tool):
            skip("%s not installed" % tool)


class SlipRig:
    def __init__(self, name, vj, extra=(), services="echo:7,discard:9,source:19"):
        preflight()
        self.name = name
        self.ns = "drx-%s-%d" % (name, os.getpid())
        self.tun = ("s%d%s" % (os.getpid(), name))[:15]
        self.root = tempfile.mkdtemp(prefix="drx-%s-" % name)
        self.pair = None
        self.bridge = None
        self.drx = None
        self.procs = []
        if subprocess.call(["ip", "netns", "add", self.ns]) != 0:
            skip("cannot create a network namespace")
        try:
            self._start(vj, extra, services)
        except BaseException:
            self.close()
            raise

    def _start(self, vj, extra, services):
        self.nsx("ip", "link", "set", "lo", "up")
        fd = slip_bridge.open_tun_in_netns(self.ns, self.tun)
        self.nsx("ip", "addr", "add", KERNEL + "/24", "dev", self.tun)
        self.nsx("ip", "link", "set", self.tun, "up")
        line_dir = os.path.join(self.root, "line")
        os.makedirs(line_dir)
        self.pair = PtyPair(line_dir).start()
        # The kernel's start-up chatter (already queued on the TUN) is
        # dropped until drx has the line open: opening flushes what the pty
        # held, and the frame counts of both ends are to match.
        self.bridge = slip_bridge.Bridge(self.pair.tnc_path, fd, vj=vj, paused=True)
        os.environ["DRX_TEST_SERVICES"] = services
        self.drx = Drx(self.root, ["ip address " + DRX_ADDR,
                                   "tcp mss 1460",
                                   "tcp window 16384",
                                   "attach asy %s 4 slip sl0 65535 1500 115200%s"
                                   % (self.pair.drx_path, " v" if vj else ""),
                                   "ifconfig sl0 netmask ffffff00",
                                   "route add 192.0.2.0/24 sl0"] + list(extra))
        self.drx.cmd("ifconfig sl0", r"sl0\s+IP addr")
        self.bridge.paused = False

    def nsx(self, *cmd, timeout=60, check_rc=True):
        r = subprocess.run(["ip", "netns", "exec", self.ns] + list(cmd), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout)
        out = r.stdout.decode("latin-1")
        if check_rc and r.returncode != 0:
            raise AssertionError("%s failed (%d):\n%s" % (" ".join(cmd), r.returncode, out)
                                 + self.tail())
        return out

    def nsx_bg(self, *cmd, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", self.ns] + list(cmd), **kw)
        self.procs.append(p)
        return p

    def tail(self):
        if not self.drx:
            return ""
        return "\n---- drx output (last 3000 chars) ----\n" + self.drx.since(0)[-3000:]

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        sanitizer = None
        if self.drx:
            self.drx.stop()
            self.drx.reader.join(2)
            # A sanitizer build reports on drx's output and may keep going.
            for marker in ("runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"):
                at = self.drx.since(0).find(marker)
                if at >= 0:
                    sanitizer = self.drx.since(0)[max(0, at - 200):at + 3000]
                    break
        if self.bridge:
            self.bridge.stop()
            os.close(self.bridge.tun)
        if self.pair:
            self.pair.stop()
        subprocess.call(["ip", "netns", "del", self.ns], stderr=subprocess.DEVNULL)
        if not os.environ.get("KEEP_WORK"):
            shutil.rmtree(self.root, ignore_errors=True)
        if sanitizer:
            raise AssertionError("sanitizer report from drx:\n" + sanitizer)


def vj_counters(drx):
    """(receive Cmp, Uncmp, Bad, Tossed), (send Cmp, Uncmp, AsIs, NotTCP)."""
    m = drx.cmd("ifconfig sl0", r"IN:\t\d+ pkts\n\t +(\d+) Cmp, +(\d+) Uncmp, +(\d+) Bad, +(\d+) Tossed\n"
                                r"  OUT:\t\d+ pkts\n\t +(\d+) Cmp, +(\d+) Uncmp, +(\d+) AsIs, +(\d+) NotTCP\n")
    v = [int(x) for x in m.groups()]
    return v[:4], v[4:]


def wait_until(cond, timeout=5.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()
