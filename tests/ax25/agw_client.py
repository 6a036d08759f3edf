"""A small client of Direwolf's AGW protocol (the AGWPE TCP interface): it
registers a callsign and uses Direwolf's own connected-mode AX.25 stack to
connect, send, receive and disconnect, so drx's LAPB is tested against an
independent implementation.

Frames are a 36-byte header (port, kind letter, PID, from and to callsigns,
data length, little-endian) and the data."""

import socket
import struct
import time

HDR = struct.Struct("<B3xcxBx10s10sI4x")


def _call(c):
    return c.encode().ljust(10, b"\0")


class Agw:
    def __init__(self, port, call, timeout=10.0):
        self.call = call
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.s.settimeout(0.2)
        self.buf = b""
        self.frames = []          # (kind, from, to, data) not yet taken
        self.data = bytearray()   # connected data received
        self.events = []          # texts of C and d frames
        self.send_frame("X", call)
        k = self.wait_kind("X", timeout)
        if not k or k[3][:1] != b"\x01":
            raise RuntimeError("AGW: callsign %s not registered" % call)

    def send_frame(self, kind, frm="", to="", data=b"", pid=0):
        self.s.sendall(HDR.pack(0, kind.encode(), pid, _call(frm), _call(to), len(data)) + data)

    def _pump(self):
        try:
            chunk = self.s.recv(65536)
        except socket.timeout:
            return
        if not chunk:
            raise ConnectionError("AGW connection closed")
        self.buf += chunk
        while len(self.buf) >= HDR.size:
            port, kind, pid, frm, to, n = HDR.unpack(self.buf[:HDR.size])
            if len(self.buf) < HDR.size + n:
                break
            data = self.buf[HDR.size:HDR.size + n]
            self.buf = self.buf[HDR.size + n:]
            k = kind.decode()
            f = (k, frm.rstrip(b"\0").decode(), to.rstrip(b"\0").decode(), data)
            if k == "D":
                self.data += data
            elif k in ("C", "d"):
                self.events.append((k, data.decode(errors="replace")))
            self.frames.append(f)

    def wait_kind(self, kind, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for f in self.frames:
                if f[0] == kind:
                    self.frames.remove(f)
                    return f
            self._pump()
        return None

    def wait_data(self, needle, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if needle in self.data:
                return True
            self._pump()
        return needle in self.data

    def wait_event(self, kind, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for e in self.events:
                if e[0] == kind:
                    self.events.remove(e)
                    return e[1]
            self._pump()
        return None

    def connect(self, to):
        self.send_frame("C", self.call, to)

    def send(self, to, data, chunk=128):
        for i in range(0, len(data), chunk):
            self.send_frame("D", self.call, to, data[i:i + chunk], pid=0xF0)

    def outstanding(self, to):
        """Frames Direwolf still holds for the link ('Y' query)."""
        self.send_frame("Y", self.call, to)
        f = self.wait_kind("Y", 5)
        return struct.unpack("<I", f[3][:4])[0] if f and len(f[3]) >= 4 else -1

    def disconnect(self, to):
        self.send_frame("d", self.call, to)

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass
