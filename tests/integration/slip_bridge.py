"""A SLIP-to-TUN bridge for drx's SLIP tests: the far end of a socat pty
pair speaks SLIP (RFC 1055) and optionally TCP/IP header compression
(RFC 1144), and hands the IP datagrams to and from a TUN device inside a
network namespace, so that the Linux kernel's TCP/IP talks to drx over a
serial line.  The kernel cannot run SLIP itself here.

The RFC 1144 codec below is written from the RFC, independently of drx's,
so each side checks the other: drx's compressed frames must expand into
datagrams the kernel accepts (it verifies the TCP checksum carried in every
compressed header), and the bridge's compressed frames must expand in drx.

Every frame drx sent is kept (as on the line, type bits included) together
with what the bridge made of it, for pcap files and comparisons."""

import ctypes
import fcntl
import os
import select
import struct
import threading
import time

END, ESC, ESC_END, ESC_ESC = 0xC0, 0xDB, 0xDC, 0xDD

TYPE_IP, TYPE_UNCOMPRESSED, TYPE_COMPRESSED = 0x40, 0x70, 0x80
NEW_C, NEW_I, PUSH, NEW_S, NEW_A, NEW_W, NEW_U = 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01
SPECIAL_I = NEW_S | NEW_W | NEW_U
SPECIAL_D = NEW_S | NEW_A | NEW_W | NEW_U
SPECIALS = 0x0F

TCP_FIN, TCP_SYN, TCP_RST, TCP_PSH, TCP_ACK, TCP_URG = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20


def slip_escape(data):
    return bytes(data).replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")


def slip_frame(data):
    return b"\xc0" + slip_escape(data) + b"\xc0"


class SlipDecoder:
    """Bytes in, frames out; an escape followed by anything but ESC_END or
    ESC_ESC is counted as an error and the byte kept as it is."""

    def __init__(self):
        self.buf = bytearray()
        self.esc = False
        self.errors = 0

    def feed(self, data):
        frames = []
        for c in data:
            if c == END:
                if self.buf:
                    frames.append(bytes(self.buf))
                self.buf = bytearray()
                self.esc = False
            elif self.esc:
                self.esc = False
                if c == ESC_END:
                    self.buf.append(END)
                elif c == ESC_ESC:
                    self.buf.append(ESC)
                else:
                    self.errors += 1
                    self.buf.append(c)
            elif c == ESC:
                self.esc = True
            else:
                self.buf.append(c)
        return frames


def ip_checksum(hdr):
    if len(hdr) % 2:
        hdr += b"\0"
    s = sum(struct.unpack("!%dH" % (len(hdr) // 2), hdr))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def set_ip_checksum(pkt):
    ihl = (pkt[0] & 0x0F) * 4
    pkt[10:12] = b"\0\0"
    pkt[10:12] = struct.pack("!H", ip_checksum(bytes(pkt[:ihl])))


def hdr_lengths(pkt):
    ihl = (pkt[0] & 0x0F) * 4
    thl = (pkt[ihl + 12] >> 4) * 4
    return ihl, thl


def encode_delta(n):
    n &= 0xFFFF
    if 1 <= n <= 255:
        return bytes([n])
    return bytes([0, n >> 8, n & 0xFF])


class VjError(Exception):
    pass


class VjCodec:
    """One line's RFC 1144 state, both directions, 16 slots each."""

    def __init__(self, slots=16):
        self.slots = slots
        self.tx = {}              # slot -> header bytes
        self.tx_lru = []          # slots, most recently used first
        self.last_sent = None
        self.rx = {}
        self.last_recv = None
        self.toss = False
        self.counts = {"cmp_out": 0, "uncmp_out": 0, "ip_out": 0, "cmp_in": 0, "uncmp_in": 0,
                       "bad_in": 0, "tossed_in": 0}

    # ---- receive ------------------------------------------------------

    def uncompress(self, frame):
        """A frame from the line -> (type, plain IP datagram or None)."""
        first = frame[0]
        if first & 0x80:
            return TYPE_COMPRESSED, self._expand(frame)
        if first >= 0x70:
            pkt = bytearray(frame)
            pkt[0] &= 0x4F
            slot = pkt[9]
            if slot >= self.slots or len(pkt) < 40:
                self.counts["bad_in"] += 1
                self.toss = True
                return TYPE_UNCOMPRESSED, None
            pkt[9] = 6
            ihl, thl = hdr_lengths(pkt)
            self.rx[slot] = bytes(pkt[:ihl + thl])
            self.last_recv = slot
            self.toss = False
            self.counts["uncmp_in"] += 1
            return TYPE_UNCOMPRESSED, bytes(pkt)
        return TYPE_IP, bytes(frame)

    def _expand(self, frame):
        try:
            return self._expand_or_raise(frame)
        except (VjError, IndexError):
            self.counts["bad_in"] += 1
            self.toss = True
            return None

    def _expand_or_raise(self, frame):
        pos = 0

        def byte():
            nonlocal pos
            if pos >= len(frame):
                raise VjError("short")
            pos += 1
            return frame[pos - 1]

        def delta():
            b = byte()
            if b == 0:
                return byte() << 8 | byte()
            return b

        changes = byte() & 0x7F
        if changes & NEW_C:
            slot = byte()
            if slot >= self.slots:
                raise VjError("slot")
            self.toss = False
            self.last_recv = slot
        else:
            if self.toss:
                self.counts["tossed_in"] += 1
                return None
            slot = self.last_recv
        if slot is None or slot not in self.rx:
            raise VjError("unknown slot")
        hdr = bytearray(self.rx[slot])
        ihl, thl = hdr_lengths(hdr)
        t = ihl
        csum = byte() << 8 | byte()
        hdr[t + 16:t + 18] = struct.pack("!H", csum)
        if changes & PUSH:
            hdr[t + 13] |= TCP_PSH
        else:
            hdr[t + 13] &= ~TCP_PSH & 0xFF
        seq, ack = struct.unpack("!II", hdr[t + 4:t + 12])
        win, urp = struct.unpack("!H", hdr[t + 14:t + 16])[0], struct.unpack("!H", hdr[t + 18:t + 20])[0]
        prev_data = struct.unpack("!H", hdr[2:4])[0] - ihl - thl
        low = changes & SPECIALS
        if low == SPECIAL_I:
            seq += prev_data
            ack += prev_data
        elif low == SPECIAL_D:
            seq += prev_data
        else:
            if changes & NEW_U:
                hdr[t + 13] |= TCP_URG
                urp = delta()
            else:
                hdr[t + 13] &= ~TCP_URG & 0xFF
            if changes & NEW_W:
                win = (win + delta()) & 0xFFFF
            if changes & NEW_A:
                ack += delta()
            if changes & NEW_S:
                seq += delta()
        ipid = struct.unpack("!H", hdr[4:6])[0]
        ipid = (ipid + (delta() if changes & NEW_I else 1)) & 0xFFFF
        hdr[4:6] = struct.pack("!H", ipid)
        hdr[t + 4:t + 12] = struct.pack("!II", seq & 0xFFFFFFFF, ack & 0xFFFFFFFF)
        hdr[t + 14:t + 16] = struct.pack("!H", win)
        hdr[t + 18:t + 20] = struct.pack("!H", urp)
        data = frame[pos:]
        hdr[2:4] = struct.pack("!H", len(hdr) + len(data))
        set_ip_checksum(hdr)
        self.rx[slot] = bytes(hdr)
        self.counts["cmp_in"] += 1
        return bytes(hdr) + data

    # ---- send ---------------------------------------------------------

    def compress(self, pkt):
        """A plain datagram -> the frame to send (type bits in its first byte)."""
        pkt = bytearray(pkt)
        if len(pkt) < 40 or pkt[9] != 6 or struct.unpack("!H", pkt[6:8])[0] & 0x3FFF:
            self.counts["ip_out"] += 1
            return bytes(pkt)
        ihl, thl = hdr_lengths(pkt)
        t = ihl
        flags = pkt[t + 13]
        if flags & (TCP_SYN | TCP_FIN | TCP_RST) or not flags & TCP_ACK:
            self.counts["ip_out"] += 1
            return bytes(pkt)
        key = bytes(pkt[12:20]) + bytes(pkt[t:t + 4])
        slot = None
        for s in self.tx_lru:
            old = self.tx[s]
            if bytes(old[12:20]) + bytes(old[hdr_lengths(old)[0]:hdr_lengths(old)[0] + 4]) == key:
                slot = s
                break
        if slot is None:
            slot = len(self.tx_lru) if len(self.tx_lru) < self.slots else self.tx_lru[-1]
            return self._uncompressed(pkt, slot, ihl + thl)
        out = self._compressed(pkt, slot, ihl, thl)
        if out is None:
            return self._uncompressed(pkt, slot, ihl + thl)
        return out

    def _touch(self, slot):
        if slot in self.tx_lru:
            self.tx_lru.remove(slot)
        self.tx_lru.insert(0, slot)

    def _uncompressed(self, pkt, slot, hlen):
        self.tx[slot] = bytes(pkt[:hlen])
        self._touch(slot)
        self.last_sent = slot
        pkt[9] = slot
        pkt[0] = (pkt[0] & 0x4F) | TYPE_UNCOMPRESSED
        self.counts["uncmp_out"] += 1
        return bytes(pkt)

    def _compressed(self, pkt, slot, ihl, thl):
        old = self.tx[slot]
        oihl, othl = hdr_lengths(old)
        t = ihl
        if (oihl, othl) != (ihl, thl) or old[0:2] != pkt[0:2] or old[6:10] != pkt[6:10] \
                or old[20:ihl] != pkt[20:ihl] or old[t + 20:t + thl] != pkt[t + 20:t + thl]:
            return None
        body = b""
        changes = 0
        urp, ourp = struct.unpack("!H", pkt[t + 18:t + 20])[0], struct.unpack("!H", old[t + 18:t + 20])[0]
        if pkt[t + 13] & TCP_URG:
            body += encode_delta(urp)
            changes |= NEW_U
        elif urp != ourp:
            return None
        dw = (struct.unpack("!H", pkt[t + 14:t + 16])[0] - struct.unpack("!H", old[t + 14:t + 16])[0]) & 0xFFFF
        if dw:
            body += encode_delta(dw)
            changes |= NEW_W
        seq, ack = struct.unpack("!II", pkt[t + 4:t + 12])
        oseq, oack = struct.unpack("!II", old[t + 4:t + 12])
        da, ds = (ack - oack) & 0xFFFFFFFF, (seq - oseq) & 0xFFFFFFFF
        if da:
            if da > 0xFFFF:
                return None
            body += encode_delta(da)
            changes |= NEW_A
        if ds:
            if ds > 0xFFFF:
                return None
            body += encode_delta(ds)
            changes |= NEW_S
        olen = struct.unpack("!H", old[2:4])[0]
        plen = struct.unpack("!H", pkt[2:4])[0]
        prev_data = olen - oihl - othl
        if changes == 0:
            if not (plen != olen and olen == oihl + othl):
                return None
        elif changes in (SPECIAL_I, SPECIAL_D):
            return None
        elif changes == NEW_S | NEW_A and ds == da and ds == prev_data:
            changes, body = SPECIAL_I, b""
        elif changes == NEW_S and ds == prev_data:
            changes, body = SPECIAL_D, b""
        di = (struct.unpack("!H", pkt[4:6])[0] - struct.unpack("!H", old[4:6])[0]) & 0xFFFF
        if di != 1:
            body += encode_delta(di)
            changes |= NEW_I
        if pkt[t + 13] & TCP_PSH:
            changes |= PUSH
        self.tx[slot] = bytes(pkt[:ihl + thl])
        self._touch(slot)
        head = bytearray()
        if self.last_sent != slot:
            changes |= NEW_C
            head += bytes([TYPE_COMPRESSED | changes, slot])
        else:
            head += bytes([TYPE_COMPRESSED | changes])
        self.last_sent = slot
        head += pkt[t + 16:t + 18]
        self.counts["cmp_out"] += 1
        return bytes(head) + body + bytes(pkt[ihl + thl:])


# ---- the TUN inside a namespace --------------------------------------

TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
CLONE_NEWNET = 0x40000000


def open_tun_in_netns(ns, name):
    """Creates TUN `name` inside namespace `ns` and returns its fd (the
    calling thread goes into the namespace for the open and comes back)."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    there = os.open("/run/netns/%s" % ns, os.O_RDONLY)
    try:
        if libc.setns(there, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            fd = os.open("/dev/net/tun", os.O_RDWR)
            fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
        finally:
            if libc.setns(home, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(home)
        os.close(there)
    return fd


class Bridge:
    """Copies between the pty (SLIP) and the TUN (IP) in a thread."""

    def __init__(self, pty_path, tun_fd, vj=False, paused=False):
        self.line = os.open(pty_path, os.O_RDWR | os.O_NOCTTY)
        self.tun = tun_fd
        self.vj = VjCodec() if vj else None
        self.dec = SlipDecoder()
        self.from_drx = []        # (time, frame as on the line, datagram or None)
        self.to_drx = []          # (time, frame as on the line)
        self.not_ip = 0
        self.lock = threading.Lock()
        self.running = True
        self.paused = paused      # frames from the TUN are dropped while set
        self.lose_every = 0       # lose every n-th compressed frame to drx (0: none)
        self.lost = 0
        self.lose_from_drx_every = 0   # lose every n-th compressed frame from drx
        self.lost_from_drx = 0
        self._ncmp_from = 0
        self._ncmp = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def write_line(self, data):
        """Raw bytes onto the line (for the bad-input tests)."""
        view = memoryview(bytes(data))
        while view:
            n = os.write(self.line, view)
            view = view[n:]

    def _run(self):
        while self.running:
            r, _, _ = select.select([self.line, self.tun], [], [], 0.1)
            if self.line in r:
                try:
                    data = os.read(self.line, 65536)
                except OSError:
                    return
                for f in self.dec.feed(data):
                    self._from_line(f)
            if self.tun in r:
                pkt = os.read(self.tun, 65536)
                if self.paused:
                    continue
                frame = self.vj.compress(pkt) if self.vj else pkt
                if self.lose_every and frame[0] & 0x80:
                    self._ncmp += 1
                    if self._ncmp % self.lose_every == 0:
                        self.lost += 1
                        continue
                with self.lock:
                    self.to_drx.append((time.time(), frame))
                self.write_line(slip_frame(frame))

    def _from_line(self, frame):
        if self.lose_from_drx_every and frame[0] & 0x80:
            self._ncmp_from += 1
            if self._ncmp_from % self.lose_from_drx_every == 0:
                self.lost_from_drx += 1
                return
        if self.vj:
            _, pkt = self.vj.uncompress(frame)
        else:
            pkt = frame
        if pkt and (pkt[0] >> 4) != 4:
            self.not_ip += 1
            pkt = None
        with self.lock:
            self.from_drx.append((time.time(), frame, pkt))
        if pkt:
            os.write(self.tun, pkt)

    def stop(self):
        self.running = False
        self.thread.join(2)
        os.close(self.line)


def write_ppp_pcap(path, frames):
    """frames: (time, direction, frame as on a SLIP line with the RFC 1144
    type bits in its first byte) -> a pcap of link type PPP with
    direction, the type carried as the PPP protocol instead."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 204))
        for t, direction, frame in frames:
            body = bytearray(frame)
            if body[0] & 0x80:
                proto = 0x002D
                body[0] &= 0x7F
            elif body[0] >= 0x70:
                proto = 0x002F
                body[0] &= 0x4F
            else:
                proto = 0x0021
            rec = bytes([direction, 0xFF, 0x03]) + struct.pack("!H", proto) + bytes(body)
            f.write(struct.pack("<IIII", int(t), int((t % 1) * 1e6), len(rec), len(rec)))
            f.write(rec)
