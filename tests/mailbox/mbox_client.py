#!/usr/bin/python3
"""A mailbox user over TCP that answers telnet negotiation like a real
client (it agrees to the server's echo and go-ahead offers and refuses
everything else), for the mailbox's integration tests and bench.

As a program:  mbox_client.py HOST PORT STEP...
  e:REGEX   wait (5 s) until the text received since the last match matches
  s:TEXT    send TEXT and CR LF ("\\xNN" escapes allowed)
  r:TEXT    send TEXT as it is (escapes allowed), no line end
  w:SECS    sleep
  x:        close at once (the connection drops mid-dialogue)
Exit status 0 when every step passed; otherwise the transcript is printed.
"""
import re
import socket
import sys
import time

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240


class Client:
    def __init__(self, host, port, timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""          # data bytes not yet matched
        self.transcript = b""
        self.pending = b""      # telnet state carried between reads
        self.negotiations = []  # (verb, option) received

    def _filter(self, data):
        data = self.pending + data
        self.pending = b""
        out = bytearray()
        i = 0
        while i < len(data):
            c = data[i]
            if c != IAC:
                out.append(c)
                i += 1
                continue
            if i + 1 >= len(data):
                self.pending = data[i:]
                break
            cmd = data[i + 1]
            if cmd == IAC:
                out.append(IAC)
                i += 2
            elif cmd in (WILL, WONT, DO, DONT):
                if i + 2 >= len(data):
                    self.pending = data[i:]
                    break
                opt = data[i + 2]
                self.negotiations.append((cmd, opt))
                if cmd == WILL and opt in (1, 3):
                    self.sock.sendall(bytes([IAC, DO, opt]))
                elif cmd == WILL:
                    self.sock.sendall(bytes([IAC, DONT, opt]))
                elif cmd == DO:
                    self.sock.sendall(bytes([IAC, WONT, opt]))
                i += 3
            elif cmd == SB:
                end = data.find(bytes([IAC, SE]), i)
                if end < 0:
                    self.pending = data[i:]
                    break
                i = end + 2
            else:
                i += 2
        return bytes(out)

    def read_some(self, deadline):
        self.sock.settimeout(max(0.05, deadline - time.time()))
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return True
        if not data:
            return False
        data = self._filter(data)
        self.buf += data
        self.transcript += data
        return True

    def expect(self, pattern, timeout=5.0):
        rx = re.compile(pattern.encode() if isinstance(pattern, str) else pattern, re.S)
        deadline = time.time() + timeout
        while True:
            m = rx.search(self.buf)
            if m:
                self.buf = self.buf[m.end():]
                return m
            if time.time() > deadline:
                raise TimeoutError("no match for %r" % pattern)
            if not self.read_some(deadline):
                m = rx.search(self.buf)
                if m:
                    self.buf = self.buf[m.end():]
                    return m
                raise EOFError("connection closed waiting for %r" % pattern)

    def send(self, text, eol=b"\r\n"):
        if isinstance(text, str):
            text = text.encode("latin-1")
        self.sock.sendall(text + eol)

    def login(self, name, password):
        self.expect(r"login: ")
        self.send(name)
        self.expect(r"Password: ")
        self.send(password)

    def prompt(self, timeout=5.0):
        return self.expect(r">\r\n", timeout)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def main(argv):
    host, port = argv[1], int(argv[2])
    c = Client(host, port)
    try:
        for step in argv[3:]:
            kind, _, arg = step.partition(":")
            if kind == "e":
                c.expect(arg)
            elif kind == "s":
                c.send(unescape(arg))
            elif kind == "r":
                c.send(unescape(arg), eol=b"")
            elif kind == "w":
                time.sleep(float(arg))
            elif kind == "x":
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                c.close()
                return 0
            else:
                raise ValueError("bad step " + step)
    except Exception as e:  # the transcript says what went wrong
        sys.stderr.write("step failed: %s\n---- transcript ----\n%s\n" % (e, c.transcript.decode("latin-1")))
        return 1
    c.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
