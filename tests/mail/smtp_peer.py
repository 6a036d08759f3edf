#!/usr/bin/python3
"""Test peers for drx's SMTP: a raw client that checks every reply, and a
recording sink (aiosmtpd) that can be told to defer or refuse.

  smtp_peer.py talk HOST          the conversation table against drx's server
  smtp_peer.py badinput HOST      hostile clients: long lines, floods, drops
  smtp_peer.py send HOST N FILE   N messages of FILE's text, one session
  smtp_peer.py sink DIR PORTFILE [MODE]
                                  a server on port 25 writing each message
                                  to DIR; MODE ok, defer, reject, rcpt2,
                                  cutdata; writes its pid to PORTFILE
"""
import os
import socket
import sys
import time


class Conv:
    def __init__(self, host, port=25):
        self.s = socket.create_connection((host, port), timeout=10)
        self.buf = b""

    def line(self):
        while b"\n" not in self.buf:
            d = self.s.recv(65536)
            if not d:
                raise EOFError("connection closed")
            self.buf += d
        l, self.buf = self.buf.split(b"\n", 1)
        return l.rstrip(b"\r").decode("latin-1")

    def reply(self):
        lines = [self.line()]
        while len(lines[-1]) >= 4 and lines[-1][3] == "-":
            lines.append(self.line())
        return lines

    def send(self, text):
        self.s.sendall(text.encode("latin-1") if isinstance(text, str) else text)

    def closed(self, wait=5):
        self.s.settimeout(wait)
        try:
            while True:
                d = self.s.recv(65536)
                if not d:
                    return True
        except (ConnectionResetError, OSError):
            return True


def check(got, want, what):
    if got != want:
        print(f"FAIL {what}: got {got!r}, want {want!r}")
        sys.exit(1)


# Each row: line sent, reply lines expected (exact).
CONVERSATION = [
    ("helo client.example", ["250 {h}, Share and Enjoy!"]),
    ("HeLo Mixed.Case", ["250 {h}, Share and Enjoy!"]),
    ("noop", ["250 Ok"]),
    ("NOOP extra words", ["250 Ok"]),
    ("ehlo client", ["500 Command unrecognized"]),
    ("abc", ["500 Command unrecognized"]),
    ("", ["500 Command unrecognized"]),
    ("help", ["214-Commands:", "214-HELO NOOP MAIL QUIT RCPT HELP DATA RSET EXPN XLZW", "214 End"]),
    ("data", ["503 Need RCPT (recipient)"]),
    ("mail from: a@b", ["501 Syntax error"]),
    ("mail from :<a@b>", ["500 Command unrecognized"]),
    ("mail from:<>", ["250 Ok"]),
    ("MAIL FROM:<Sender@Example.ORG>", ["250 Ok"]),
    ("rcpt to: someone", ["501 Syntax error"]),
    ("rcpt to:<>", ["501 Syntax error"]),
    ("rcpt to:<!bang>", ["550 <!bang> address unknown"]),
    ("rcpt to:<bad*name>", ["550 <bad*name> address unknown"]),
    ("rcpt to:<x@no.such.host.invalid>", ["550 <x@no.such.host.invalid> address unknown"]),
    ("rcpt to:<x@192.0.2.77>", ["250 Ok"]),
    ("rcpt to:<ALICE@{h}>", ["250 Ok"]),
    ("rset", ["250 Reset state"]),
    ("rcpt to:<alice>", ["250 Ok"]),
    ("rset", ["250 Reset state"]),
    ("data", ["503 Need RCPT (recipient)"]),
    ("expn", ["501 Syntax error"]),
    ("expn nobody", ["550 No alias for <nobody>"]),
    ("expn staff", ["250-alice", "250-bob", "250 carol@192.0.2.1"]),
    ("xlzw 20 0", ["500 Command unrecognized"]),
    ("xlzw 12 2", ["500 Command unrecognized"]),
    ("xlzw", ["500 Command unrecognized"]),
]


def talk(host):
    c = Conv(host)
    hello = c.reply()
    check(len(hello), 1, "greeting")
    h = hello[0].split()[1]
    check(hello[0], f"220 {h} SMTP ready", "greeting")
    for sent, want in CONVERSATION:
        c.send(sent.format(h=h) + "\r\n")
        check(c.reply(), [w.format(h=h) for w in want], sent)
    # A message with every data edge: stuffed dots, a lone dot inside a
    # longer line, "From " quoting, a line of a dot and a space, 8-bit and
    # NUL bytes, a control-Z, a bare LF line end and a long line.
    c.send("mail from:<Sender@example.org>\r\n")
    check(c.reply(), ["250 Ok"], "mail")
    for r in ("alice", f"bob@{h}", "Carol"):
        c.send(f"rcpt to:<{r}>\r\n")
        check(c.reply(), ["250 Ok"], "rcpt " + r)
    c.send("data\r\n")
    check(c.reply(), ["354 Enter mail, end with ."], "data")
    body = (b"Subject: edges\r\nTo: alice\r\n\r\n...\r\n.x\r\n. \r\nFrom me\r\n8bit \xe9\xff\r\n"
            b"nul \x00 here\r\nctrl \x1a z\r\nbare lf\n" + b"L" * 3000 + b"\r\n.\r\n")
    c.send(body)
    check(c.reply(), ["250 Sent"], "end of data")
    c.send("quit\r\n")
    check(c.reply(), ["221 Closing"], "quit")
    check(c.closed(), True, "closed after quit")
    print("conversation ok")


def relay(host, src):
    """From a network behind a router: mail for this host only."""
    c = Conv.__new__(Conv)
    c.s = socket.create_connection((host, 25), timeout=10, source_address=(src, 0))
    c.buf = b""
    h = c.reply()[0].split()[1]
    for sent, want in [("helo outside", "250 %s, Share and Enjoy!" % h), ("mail from:<o@example.org>", "250 Ok"),
                       ("rcpt to:<x@192.0.2.77>", "550 <x@192.0.2.77> relaying denied"),
                       ("rcpt to:<x%192.0.2.77>", "550 <x%192.0.2.77> relaying denied"),
                       ("rcpt to:<alice@%s>" % h, "250 Ok"), ("quit", "221 Closing")]:
        c.send(sent + "\r\n")
        check(c.reply(), [want], sent)
    print("relay ok")


def badinput(host):
    # A 100 KB command line is refused once, and the session goes on.
    c = Conv(host)
    c.reply()
    c.send("helo " + "x" * 100000 + "\r\n")
    check(c.reply(), ["500 Command unrecognized"], "100 KB line")
    c.send("noop\r\n")
    check(c.reply(), ["250 Ok"], "after long line")
    # Pipelined commands sent at once are answered in order.
    c.send("helo p\r\nmail from:<p@x>\r\nrcpt to:<alice>\r\nnoop\r\nrset\r\n")
    got = [c.reply()[0][:3] for _ in range(5)]
    check(got, ["250"] * 5, "pipelined")
    # A flood of commands without DATA, then 1000 recipients: the list stops
    # growing at its bound and every line gets an answer.
    c.send("noop\r\n" * 2000)
    for _ in range(2000):
        check(c.reply(), ["250 Ok"], "flood")
    c.send("rcpt to:<alice>\r\n" * 1000)
    codes = [c.reply()[0][:3] for _ in range(1000)]
    if codes.count("250") != 100 or codes.count("452") != 900:
        print("FAIL 1000 rcpt: %d ok, %d refused" % (codes.count("250"), codes.count("452")))
        sys.exit(1)
    c.send("rset\r\nquit\r\n")
    check(c.reply(), ["250 Reset state"], "rset")
    check(c.reply(), ["221 Closing"], "quit")
    # A client that drops mid-DATA: nothing of that message may be stored.
    c = Conv(host)
    c.reply()
    c.send("helo d\r\nmail from:<d@x>\r\nrcpt to:<dropped>\r\ndata\r\n")
    for _ in range(4):
        c.reply()
    c.send("Subject: half\r\n\r\nhalf a message\r\n")
    c.s.close()
    print("badinput ok")


def send(host, n, path):
    text = open(path, "rb").read()
    c = Conv(host)
    c.reply()
    c.send("helo sender\r\n")
    c.reply()
    for i in range(int(n)):
        c.send("mail from:<s@example.org>\r\nrcpt to:<alice>\r\ndata\r\n")
        for w in ("250", "250", "354"):
            check(c.reply()[0][:3], w, "send %d" % i)
        c.send(text + b".\r\n")
        check(c.reply(), ["250 Sent"], "send %d" % i)
        print("acked", i, flush=True)
    c.send("quit\r\n")
    c.reply()


def flood(host, ackfile, stopfile):
    """Messages one per session until STOPFILE exists, each acknowledged one
    written to ACKFILE; connections that fail (the node is being killed)
    are simply tried again."""
    n = 0
    with open(ackfile, "a") as acks:
        while not os.path.exists(stopfile):
            n += 1
            try:
                c = Conv(host)
                c.s.settimeout(3)
                c.reply()
                to = "alice" if n % 3 else "x@192.0.2.1"
                c.send("helo f\r\nmail from:<f@example.org>\r\nrcpt to:<%s>\r\ndata\r\n" % to)
                for _ in range(4):
                    c.reply()
                c.send("Subject: msg-%d\r\n\r\n" % n + ("body of %d\r\n" % n) * 200 + ".\r\n")
                if c.reply() == ["250 Sent"]:
                    acks.write("msg-%d %s\n" % (n, to))
                    acks.flush()
                c.s.close()
            except (OSError, EOFError):
                time.sleep(0.05)


def sink(outdir, pidfile, mode="ok"):
    import asyncio
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import SMTP

    class Handler:
        def __init__(self):
            self.n = 0

        async def handle_RCPT(self, server, session, envelope, address, options):
            if mode == "rcpt2" and address.startswith("bad"):
                return "550 no such user here"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if mode == "defer":
                return "451 try again later"
            if mode == "reject":
                return "554 rejected for testing"
            self.n += 1
            name = os.path.join(outdir, "%05d.msg" % self.n)
            with open(name + ".tmp", "wb") as f:
                f.write(("MAIL FROM:%s\nRCPT TO:%s\n" % (envelope.mail_from, " ".join(envelope.rcpt_tos))).encode())
                f.write(envelope.original_content)
            os.rename(name + ".tmp", name)
            return "250 OK stored"

    class CutSMTP(SMTP):
        async def smtp_DATA(self, arg):
            await self.push("354 go ahead")
            await asyncio.sleep(0.2)
            self.transport.close()

    class Ctl(Controller):
        def factory(self):
            cls = CutSMTP if mode == "cutdata" else SMTP
            return cls(self.handler, hostname="sink.test", decode_data=False)

    os.makedirs(outdir, exist_ok=True)
    ctl = Ctl(Handler(), hostname="0.0.0.0", port=25, ready_timeout=10)
    ctl.start()
    with open(pidfile, "w") as f:
        f.write(str(os.getpid()))
    try:
        while True:
            time.sleep(1)
    finally:
        ctl.stop()


if __name__ == "__main__":
    cmd = sys.argv[1]
    {"talk": talk, "relay": relay, "badinput": badinput, "send": send, "sink": sink, "flood": flood}[cmd](*sys.argv[2:])
