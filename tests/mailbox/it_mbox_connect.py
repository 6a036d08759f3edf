#!/usr/bin/python3
""""connect" out of the mailbox between drx nodes over AX.25 (KISS on a
simulated channel).  A's operator is a mailbox user on B (by AX.25) and
from there connects out of B's radio port to C, whose own mailbox answers:
C sees the user's callsign with the SSID inverted, characters pass both
ways, the escape character returns to B's prompt, C hanging up returns,
the user hanging up ends both links.  B's port is named "VHF" and users
type "vhf", as the mailbox folds what they type.  The argument errors, who may connect
(the permission bit, "mbox secure"), and a station that never answers,
with the digipeater path kept as a route, are checked too; no gateway
process is left behind."""

import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ax25"))
from drxnode import F10, Failures, Hub, Node, attach  # noqa: E402

failures = Failures()
check = failures.check


def step(n, line, expect, what, timeout=15):
    n.set_mark()
    n.send(line)
    return check(n.wait_for(expect, timeout=timeout), what, n)


def no_link(node, call):
    for _ in range(30):
        node.set_mark()
        node.send("ax25 status", pause=0.3)
        if call not in node.since():
            return True
        time.sleep(0.2)
    return False


ESC = "Trying...  The escape character is: CTRL-T"


def main():
    hub = Hub(3)
    a, b, c = Node("N0AAA"), Node("N0BBB"), Node("N0CCC")
    try:
        for n, host in ((b, "nodeb"), (c, "nodec")):
            os.makedirs(os.path.join(n.root, "spool", "mail"), exist_ok=True)
            n.send("hostname " + host)
        with open(os.path.join(b.root, "ftpusers"), "w") as f:
            f.write("n0aaa * / 0x7f\nn0ddd pw / 0x10\nn0eee pw / 0x7f\n")
        fast = ["ax25 irtt 1000", "ax25 maxframe 4"]
        attach(a, hub.ports[0], extra=fast)
        attach(b, hub.ports[1], name="VHF", extra=["ax25 irtt 300", "ax25 maxframe 4", "ax25 bbscall N0BBB-8", "ax25 retry 2"])
        attach(c, hub.ports[2], extra=fast + ["ax25 bbscall N0CCC-8"])
        b.send("start ax25")
        c.send("start ax25")

        # From B's console: a local user without the AX.25 gateway bit, and
        # one who has it while "mbox secure" keeps the gateway to AX.25 users.
        step(b, "bbs", "login: ", "local login asked")
        step(b, "n0ddd", "Password: ", "password asked")
        step(b, "pw", "You have 0 messages.", "n0ddd logged in")
        step(b, "c vhf N0CCC-8", "Permission denied.", "no gateway bit: refused")
        step(b, "bye", "zavo> ", "n0ddd leaves")
        b.send("mbox secure on")
        step(b, "bbs", "login: ", "local login asked again")
        step(b, "n0eee", "Password: ", "password asked again")
        step(b, "pw", "You have 0 messages.", "n0eee logged in")
        step(b, "c vhf N0CCC-8", "Permission denied.", "secure: a user not on AX.25 refused")
        step(b, "bye", "zavo> ", "n0eee leaves")

        # A is a mailbox user on B over AX.25; secure lets AX.25 users by.
        a.set_mark()
        a.send("connect ax0 N0BBB-8")
        check(a.wait_for("You have 0 messages."), "A logged in to B's mailbox", a)
        for line, expect in (("c", "Syntax:\n'C <port> <call>' for AX.25 connects"),
                             ("c vhf", "Syntax:"),
                             ("c nosuch N0CCC", "Unknown port nosuch\nAvailable ports:\nVHF"),
                             ("c vhf N0CCC-16", "Bad call n0ccc-16"),
                             ("c vhf N0CCC A1 A2 A3 A4 A5 A6 A7 A8", "Too many digipeaters"),
                             ("c vhf N0CCC N0TOOLONG", "Bad digipeater n0toolong")):
            step(a, line, expect, "%r says %r" % (line, expect))

        # Through B to C's mailbox: C sees N0AAA-15 and answers A's lines.
        step(a, "c vhf N0CCC-8", ESC, "connect starts")
        check(a.wait_for("*** connected to N0CCC-8"), "connected", a)
        check(a.wait_for("Welcome n0aaa,"), "C's mailbox welcomes the user by callsign", a)
        check(a.wait_for("to the N0CCC-8 TCP/IP Mailbox"), "that is C's mailbox", a)
        c.set_mark()
        c.send("ax25 status")
        check(c.wait_for("N0AAA-15"), "C's link is to the user's callsign with the SSID inverted", c)
        b.set_mark()
        b.send("mbox status")
        check(b.wait_for("<--> Downlink (N0CCC-8)"), "B's users list shows the gateway", b)
        step(a, "ports", "Available ports:", "a line relayed to C and C's answer back")
        a.set_mark()
        a.send("\x14")
        check(a.wait_for(",Z >"), "escape character: back at a prompt", a)
        step(a, "m", "Uplink   (N0AAA) ", "B's mailbox answers again")
        check(no_link(c, "N0AAA-15"), "C's link cleared after the escape", c)

        # C hangs up (its mailbox says goodbye): back at B's prompt.
        step(a, "c vhf N0CCC-8", "Welcome n0aaa,", "second connect")
        a.set_mark()
        a.send("bye")
        check(a.wait_for("for calling nodec"), "C's farewell relayed", a)
        check(a.wait_for("*** reconnected to NODEB"), "C hung up: the user is told", a)
        step(a, "m", "Uplink   (N0AAA) ", "and is back in B's mailbox")

        # A station that never answers: a timeout, back at the prompt, the
        # digipeater path left as B's route to it.
        step(a, "c vhf N0ZZZ N0YYY", ESC, "connect to a silent station", timeout=5)
        b.set_mark()
        b.send("ax25 route")
        check(b.wait_for(re.compile(r"N0ZZZ.*N0YYY")), "digipeater path entered as a route", b)
        check(a.wait_for("*** timeout with N0ZZZ", timeout=40), "timeout reported", a)
        step(a, "m", "Uplink   (N0AAA) ", "back at B's prompt after the timeout")

        # The user hangs up while relaying: both links go, no process stays.
        step(a, "c vhf N0CCC-8", "Welcome n0aaa,", "third connect")
        a.keys(F10)
        a.send("disconnect")
        check(no_link(b, "N0AAA "), "B's link to the user cleared", b)
        check(no_link(c, "N0AAA-15"), "C's link cleared after the user left", c)
        time.sleep(1)
        b.set_mark()
        b.send("ps")
        check(b.wait_for("PID"), "process list", b)
        time.sleep(0.5)
        check(not re.search(r"gw (in|supervisor)|MBOX", b.since()), "no gateway or session process left", b)
    finally:
        # All three are told to exit before any is waited for.
        for n in (a, b, c):
            if n.proc.poll() is None:
                n.send("exit", pause=0)
                n.send("y", pause=0)
        for n in (a, b, c):
            n.close()
        hub.close()


main()
print("FAILURES:", failures if failures else "none")
sys.exit(1 if failures else 0)
