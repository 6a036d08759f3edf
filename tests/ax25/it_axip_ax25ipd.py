#!/usr/bin/env python3
"""AX.25 over UDP and over IP against ax25ipd, the Linux AX.25 tools' gateway.

drx (attach axudp / attach axip) in one namespace, ax25ipd in another with a
KISS pty whose far end this script plays as a TNC.  Frames must cross
byte-identical both ways: drx's SABM arrives at the KISS side exactly as
encoded, the UA and an I frame written as KISS reach drx, which opens the
link and shows the text; ax25ipd checks drx's CRC and drx checks ax25ipd's.
"""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from kiss_peer import FEND, kiss_frame, kiss_unescape  # noqa: E402

DRX = os.environ.get("DRX_BIN", "build/drx")
SRC = os.environ.get("DRX_SRC", ".")
PID = os.getpid()
NS_DRX, NS_GW = "drx-axipd-%d" % PID, "drx-axipg-%d" % PID


def sh(*cmd, check=True):
    return subprocess.run(cmd, check=check, capture_output=True, text=True)


def call_bytes(text, last=False, cr=False):
    call, _, ssid = text.partition("-")
    b = bytes((ord(c) << 1) for c in call.ljust(6))
    s = 0x60 | (int(ssid or 0) << 1) | (0x80 if cr else 0) | (1 if last else 0)
    return b + bytes([s])


def kiss_frames(buf):
    """The complete frames of a KISS byte stream, unescaped, without the
    command byte (what follows the last FEND is still on its way)."""
    return [kiss_unescape(body)[1:] for body in buf.split(bytes([FEND]))[:-1] if len(body) > 1]


def kiss_encode(frame):
    return kiss_frame(frame)


class Rig:
    def __init__(self, mode):
        self.mode = mode
        self.work = tempfile.mkdtemp(prefix="drx-axipd-")
        self.procs = []

    def up(self):
        for ns in (NS_DRX, NS_GW):
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        va, vb = "va%d" % (PID % 100000), "vb%d" % (PID % 100000)
        sh("ip", "link", "add", va, "netns", NS_DRX, "type", "veth", "peer", "name", vb, "netns", NS_GW)
        sh("ip", "-n", NS_DRX, "addr", "add", "192.0.2.1/24", "dev", va)
        sh("ip", "-n", NS_GW, "addr", "add", "192.0.2.2/24", "dev", vb)
        sh("ip", "-n", NS_DRX, "link", "set", va, "up")
        sh("ip", "-n", NS_GW, "link", "set", vb, "up")

    def start_gateway(self):
        master, slave = os.openpty()
        tty.setraw(master)
        tty.setraw(slave)
        self.kiss = master
        slave_name = os.ttyname(slave)
        conf = os.path.join(self.work, "ax25ipd.conf")
        udp = self.mode == "udp"
        with open(conf, "w") as f:
            f.write("socket %s\n" % ("udp 10093" if udp else "ip"))
            f.write("mode tnc\ndevice %s\nspeed 9600\nloglevel 2\nbroadcast QST-0 NODES-0\n" % slave_name)
            f.write("route N0DRX-0 192.0.2.1%s b\n" % (" udp 10093" if udp else ""))
        log = open(os.path.join(self.work, "ax25ipd.log"), "w")
        p = subprocess.Popen(["ip", "netns", "exec", NS_GW, "ax25ipd", "-f", "-c", conf],
                             stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, pass_fds=(slave,))
        self.procs.append(p)
        os.close(slave)

    def start_drx(self):
        root = os.path.join(self.work, "root")
        shutil.copytree(os.path.join(SRC, "demo"), root, ignore=shutil.ignore_patterns("logs"))
        os.makedirs(os.path.join(root, "logs"), exist_ok=True)
        attach = "attach axudp ax0 10093 256" if self.mode == "udp" else "attach axip ax0 256"
        with open(os.path.join(root, "autoexec.drx"), "w") as f:
            f.write("ax25 mycall N0DRX\n%s\naxip ax0 add N0GW-1 192.0.2.2\n" % attach)
        fifo = os.path.join(self.work, "in")
        os.mkfifo(fifo)
        self.inp = os.open(fifo, os.O_RDWR)
        self.log = os.path.join(self.work, "drx.log")
        p = subprocess.Popen(["ip", "netns", "exec", NS_DRX, DRX, "-n", "-d", root],
                             stdin=self.inp, stdout=open(self.log, "w"), stderr=subprocess.STDOUT)
        self.procs.append(p)

    def cmd(self, line):
        os.write(self.inp, (line + "\n").encode())

    def drx_output(self):
        return open(self.log, errors="replace").read()

    def wait_drx(self, text, secs=5.0):
        end = time.time() + secs
        while time.time() < end:
            if text in self.drx_output():
                return True
            time.sleep(0.05)
        return False

    def read_kiss(self, secs=5.0):
        buf, end = b"", time.time() + secs
        while time.time() < end:
            r, _, _ = select.select([self.kiss], [], [], 0.1)
            if r:
                buf += os.read(self.kiss, 4096)
                frames = kiss_frames(buf)
                if frames:
                    return frames
        return []

    def down(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                p.kill()
        for ns in (NS_DRX, NS_GW):
            for pid in sh("ip", "netns", "pids", ns, check=False).stdout.split():
                sh("kill", "-9", pid, check=False)
            sh("ip", "netns", "del", ns, check=False)
        shutil.rmtree(self.work, ignore_errors=True)


def run(mode):
    rig = Rig(mode)
    try:
        rig.up()
        rig.start_gateway()
        rig.start_drx()
        if not rig.wait_drx("zavo>"):
            raise AssertionError("drx did not start")
        time.sleep(0.5)
        rig.cmd("connect ax0 N0GW-1")
        frames = rig.read_kiss()
        sabm = call_bytes("N0GW-1", cr=True) + call_bytes("N0DRX", last=True) + bytes([0x3F])
        if sabm not in frames:
            raise AssertionError("%s: expected SABM %s at the KISS side, got %r"
                                 % (mode, sabm.hex(), [f.hex() for f in frames]))
        ua = call_bytes("N0DRX") + call_bytes("N0GW-1", last=True, cr=True) + bytes([0x73])
        os.write(rig.kiss, kiss_encode(ua))
        if not rig.wait_drx("connected to N0GW-1"):
            raise AssertionError("%s: drx did not take the UA" % mode)
        text = b"hello through ax25ipd \xc0\xdb\r"
        iframe = call_bytes("N0DRX", cr=True) + call_bytes("N0GW-1", last=True) + bytes([0x00, 0xF0]) + text
        os.write(rig.kiss, kiss_encode(iframe))
        if not rig.wait_drx("hello through ax25ipd"):
            raise AssertionError("%s: the I frame did not reach drx" % mode)
        rig.cmd("\x1b[21~axip ax0")
        if not rig.wait_drx("crc errors 0, bad 0, unknown senders 0"):
            raise AssertionError("%s: counters show errors:\n%s" % (mode, rig.drx_output()[-800:]))
        print("%s: SABM byte-identical at the KISS side, UA and I frame byte-identical at drx" % mode)
    except AssertionError as e:
        print("FAIL:", e, file=sys.stderr)
        print("---- drx ----\n" + rig.drx_output()[-1500:], file=sys.stderr)
        gl = os.path.join(rig.work, "ax25ipd.log")
        if os.path.exists(gl):
            print("---- ax25ipd ----\n" + open(gl).read()[-1500:], file=sys.stderr)
        return False
    finally:
        rig.down()
    return True


def main():
    if os.geteuid() != 0:
        print("SKIP: needs root for network namespaces")
        return 0
    if not shutil.which("ax25ipd"):
        print("SKIP: ax25ipd not installed")
        return 0
    ok = all([run("udp"), run("ip")])
    if ok:
        print("PASS: drx and ax25ipd over UDP and over IP")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
