#!/usr/bin/env python3
"""A kernel-side telnet server for drx's telnet client, speaking option
negotiation as a real telnetd does.  Each scenario accepts one connection,
checks the bytes drx sends back, and writes "PASS" or "FAIL: why" to the
result file.  Runs inside the test's namespace.

  telnetd_peer.py negotiate PORT RESULT   offers, IAC IAC, remote echo on and off
  telnetd_peer.py refuse PORT RESULT      WILL ECHO refused, eol null, closed by drx
  telnetd_peer.py record PORT RESULT      writes every byte received to RESULT
"""
import socket
import sys
import time

IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251
ECHO, SGA, TTYPE = 1, 3, 24


def cmd(c, o):
    return bytes([IAC, c, o])


class Peer:
    def __init__(self, conn):
        self.c = conn
        self.got = b""
        self.c.settimeout(0.2)

    def read_more(self):
        try:
            d = self.c.recv(4096)
        except socket.timeout:
            return True
        if not d:
            return False
        self.got += d
        return True

    def expect(self, want, secs=6):
        """Wait until `want` has arrived; consume up to and including it."""
        end = time.time() + secs
        while want not in self.got:
            if time.time() > end or not self.read_more():
                if want not in self.got:
                    raise AssertionError("expected %r, got %r" % (want, self.got))
        i = self.got.index(want) + len(want)
        self.got = self.got[i:]

    def quiet(self, secs, unwanted):
        """Nothing in `unwanted` arrives for a while."""
        end = time.time() + secs
        while time.time() < end:
            if not self.read_more():
                break
        for u in unwanted:
            if u in self.got:
                raise AssertionError("unexpected %r in %r" % (u, self.got))

    def eof(self, secs=8):
        end = time.time() + secs
        while time.time() < end:
            try:
                d = self.c.recv(4096)
            except socket.timeout:
                continue
            if not d:
                return
            self.got += d
        raise AssertionError("no end of connection; got %r" % self.got)


def negotiate(p):
    # The opening of a Linux telnetd: it asks for the terminal type, offers
    # to suppress go-ahead, asks us to, and greets.
    p.c.sendall(cmd(DO, TTYPE) + cmd(WILL, SGA) + cmd(DO, SGA) + b"Welcome\r\n")
    p.expect(cmd(WONT, TTYPE))
    p.expect(cmd(DO, SGA))
    p.expect(cmd(WILL, SGA))
    # A doubled IAC is the character 255 on drx's screen.
    p.c.sendall(b"byte \xff\xff here\r\n")
    # Offers repeated or refused: no answer to the repeats, WONT for DO 5.
    p.c.sendall(cmd(WILL, SGA) + cmd(DO, SGA) + cmd(DO, 5))
    p.expect(cmd(WONT, 5))
    p.quiet(0.5, [cmd(DO, SGA), cmd(WILL, SGA)])
    # Line mode: the typed line arrives whole with CR LF.
    p.c.sendall(b"type a line\r\n")
    p.expect(b"first line\r\n", 10)
    # Remote echo: accepted once; a second offer gets no reply.
    p.c.sendall(cmd(WILL, ECHO))
    p.expect(cmd(DO, ECHO))
    p.c.sendall(cmd(WILL, ECHO) + b"echo on\r\n")
    p.quiet(0.5, [cmd(DO, ECHO)])
    # The keys now come as typed (a console without a terminal types whole
    # lines); we echo them as a telnetd does.
    p.expect(b"ls -l\r\n", 10)
    p.c.sendall(b"<ls -l>\r\n")
    # Back to local echo.
    p.c.sendall(cmd(WONT, ECHO) + b"echo off\r\n")
    p.expect(cmd(DONT, ECHO))
    p.expect(b"last line\r\n", 10)
    p.c.sendall(b"bye\r\n")
    p.c.shutdown(socket.SHUT_WR)
    p.eof()


def refuse(p):
    p.c.sendall(cmd(WILL, ECHO) + b"login: ")
    p.expect(cmd(DONT, ECHO))
    # eol null: Enter is CR NUL, and the line still goes out at once.
    p.expect(b"abc\r\x00", 10)
    # The operator closes the session: drx's FIN, then we close too.
    p.eof(15)
    p.c.close()


def main():
    mode, port, result = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("0.0.0.0", port))
    ls.listen(1)
    ls.settimeout(60)
    conn, _ = ls.accept()
    if mode == "record":
        conn.settimeout(10)
        data = b""
        try:
            while True:
                d = conn.recv(4096)
                if not d:
                    break
                data += d
        except (socket.timeout, ConnectionResetError):
            pass
        open(result, "wb").write(data)
        return
    try:
        {"negotiate": negotiate, "refuse": refuse}[mode](Peer(conn))
        open(result, "w").write("PASS\n")
    except AssertionError as e:
        open(result, "w").write("FAIL: %s\n" % e)
    finally:
        conn.close()


if __name__ == "__main__":
    main()
