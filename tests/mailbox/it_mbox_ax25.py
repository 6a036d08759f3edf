#!/usr/bin/python3
"""The mailbox between two drx nodes over AX.25 (KISS on a simulated
channel): A's operator connects to B's mailbox callsign, is admitted by
callsign without a password, sends a message that B's queue delivers into
the caller's own area, sees it as new mail after the next command, reads
and kills it and says bye; B's spool is checked with the independent
reader.  A station whose account is excluded is refused, and so is any
caller on a port the operator closed with "mbox noax25"."""

import os
import subprocess
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ax25"))
from drxnode import F10, Failures, Hub, Node, attach  # noqa: E402

failures = Failures()
check = failures.check


def main():
    hub = Hub(3)
    a, b, c = Node("N0AAA"), Node("N0BBB"), Node("N0BAD")
    try:
        os.makedirs(os.path.join(b.root, "spool", "mail"), exist_ok=True)
        with open(os.path.join(b.root, "ftpusers"), "w") as f:
            f.write("n0bad * / 0x80\n")
        b.send("hostname nodeb")
        fast = ["ax25 irtt 1000", "ax25 maxframe 4"]
        attach(a, hub.ports[0], extra=fast)
        attach(b, hub.ports[1], extra=fast + ["ax25 bbscall N0BBB-8"])
        attach(c, hub.ports[2], extra=fast)
        b.send("start ax25")

        a.set_mark()
        a.send("connect ax0 N0BBB-8")
        check(a.wait_for(re.compile(r"AX25 session \d+ connected to N0BBB-8")), "A connects to the mailbox callsign", a)
        check(a.wait_for("[ZAVO-"), "system identifier", a)
        check(a.wait_for("Welcome n0aaa,"), "callsign admitted without a password", a)
        check(a.wait_for("to the N0BBB-8 TCP/IP Mailbox"), "AX.25 users see the mailbox callsign", a)
        check(a.wait_for("You have 0 messages."), "own area selected", a)
        a.set_mark()
        a.send("sp n0aaa")
        check(a.wait_for("Subject:"), "subject asked", a)
        a.send("over the air")
        check(a.wait_for("Enter message"), "text asked", a)
        a.send("sent through the mailbox over AX.25")
        a.send("/ex")
        check(a.wait_for("Msg queued", timeout=30), "queued", a)
        area = os.path.join(b.root, "spool", "mail", "n0aaa.txt")
        for _ in range(100):
            if os.path.exists(area) and b"over the air" in open(area, "rb").read():
                break
            time.sleep(0.1)
        check(os.path.exists(area) and b"over the air" in open(area, "rb").read(), "delivered into n0aaa's area", b)
        a.set_mark()
        a.send("l")
        check(a.wait_for("You have new mail.", timeout=30), "new mail shown after the next command", a)
        # The table merged the new message after that command: the next
        # list shows it.
        a.set_mark()
        a.send("l")
        check(a.wait_for("over the air"), "listed", a)
        a.set_mark()
        a.send("r 1")
        check(a.wait_for("sent through the mailbox over AX.25", timeout=30), "read back", a)
        a.send("k 1")
        check(a.wait_for("Msg 1 Killed."), "killed", a)
        a.set_mark()
        a.send("ports")
        check(a.wait_for("Available ports:\nax0"), "ports lists the radio port", a)
        b.send("mbox hideport ax0 on")
        time.sleep(0.3)
        a.set_mark()
        a.send("ports")
        check(a.wait_for("Available ports:\n\n"), "a hidden port is not listed", a)
        b.send("mbox hideport ax0 off")
        a.set_mark()
        a.send("bye")
        check(a.wait_for("Thank you n0aaa,"), "farewell", a)
        check(a.wait_for(re.compile(r"AX25 session \d+ closed: "), timeout=30), "B clears the link", a)
        a.send("")
        time.sleep(1)
        r = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "area_check.py"),
                            os.path.join(b.root, "spool", "mail")], capture_output=True, text=True)
        check(r.returncode == 0, "B's spool consistent: " + r.stdout, b)
        check(not os.path.exists(area) or b"over the air" not in open(area, "rb").read(),
              "the killed message left the area", b)

        # An excluded callsign is refused without a word from the mailbox.
        c.set_mark()
        c.send("connect ax0 N0BBB-8")
        check(c.wait_for(re.compile(r"AX25 session \d+ closed: "), timeout=30), "excluded station cleared", c)
        check("Welcome" not in c.since() and "ZAVO" not in c.since(), "excluded station saw nothing", c)
        c.send("")

        # A port closed to mailbox callers by the operator refuses them too.
        b.set_mark()
        b.send("mbox noax25 ax0 on")
        b.send("mbox noax25 ax0")
        check(b.wait_for("On"), "the restriction is set", b)
        a.set_mark()
        a.send("connect ax0 N0BBB-8")
        check(a.wait_for(re.compile(r"AX25 session \d+ closed: "), timeout=30), "caller on a restricted port cleared", a)
        check("Welcome" not in a.since(), "caller on a restricted port saw no welcome", a)
        a.send("")
    finally:
        a.close()
        b.close()
        c.close()
        hub.close()


main()
print("FAILURES:", failures if failures else "none")
sys.exit(1 if failures else 0)
