#!/usr/bin/python3
"""drx to drx over AX.25: two nodes on a shared (simulated) channel, the
AX25 listener answering a caller, keyboard-to-keyboard sessions with 20 KB
both ways in order, disconnect from either side, and three nodes in a row
where A reaches C through B as digipeater."""

import os
import sys
import re
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drxnode import F10, Failures, Hub, Node, attach  # noqa: E402

failures = Failures()
check = failures.check


def lines_file(node, name, count, tag):
    path = os.path.join(node.root, name)
    with open(path, "w") as f:
        for i in range(count):
            f.write("%s line %05d %s\n" % (tag, i, "x" * 40))
    return ["%s line %05d %s" % (tag, i, "x" * 40) for i in range(count)]


def received_in_order(node, expected):
    got = [l.strip("\r") for l in node.since().split("\n") if " line " in l]
    got = [l[l.index(expected[0].split()[0]):] if expected[0].split()[0] in l else l for l in got]
    return got == expected, len(got)


def two_nodes():
    hub = Hub(2)
    a, b = Node("N0AAA"), Node("N0BBB")
    try:
        fast = ["ax25 irtt 1000", "ax25 maxframe 4"]
        attach(a, hub.ports[0], extra=fast)
        attach(b, hub.ports[1], extra=fast + ["ax25 bbscall N0BBB-8"])
        # Operator errors of "connect".
        a.set_mark()
        a.send("connect ax0 N0BBB A1 A2 A3 A4 A5 A6 A7 A8")
        a.send("connect ax0 N0BBB-16")
        a.send("connect nosuch N0BBB")
        a.send("ax25 dest ax0")
        time.sleep(0.5)
        for msg in ("Too many digipeaters", "Bad callsign N0BBB-16", 'Interface "nosuch" unknown',
                    "Station   Last ref         Last heard           Pkts"):
            check(msg in a.since(), "connect/dest says " + msg, a)

        # The listener answers a caller with a notice and clears the link.
        b.send("start ax25")
        a.set_mark()
        a.send("connect ax0 N0BBB")
        check(a.wait_for(re.compile(r"AX25 session \d+ connected to N0BBB")), "A connects to B", a)
        a.send("hello mailbox")
        check(a.wait_for("[ZAVO-"), "listener hands the call to the mailbox", a)
        a.send("bye")
        check(a.wait_for(re.compile(r"AX25 session \d+ closed: ")), "the mailbox disconnects", a)
        a.send("")   # Hit enter to continue
        # A call to the mailbox callsign is served at once, without a line.
        a.set_mark()
        a.send("connect ax0 N0BBB-8")
        check(a.wait_for("[ZAVO-"), "mailbox callsign served at once", a)
        a.send("bye")
        check(a.wait_for(re.compile(r"AX25 session \d+ closed: ")), "and cleared", a)
        a.send("")
        b.send("stop ax25")

        # Keyboard to keyboard: A calls, B takes the call over.
        a.set_mark()
        b.set_mark()
        a.send("connect ax0 N0BBB")
        check(a.wait_for(re.compile(r"AX25 session \d+ connected to N0BBB")), "second connect", a)
        a.send("first words from A")
        b.send("connect ax0 N0AAA")
        check(b.wait_for(re.compile(r"AX25 session \d+ connected to N0AAA")), "B takes the call", b)
        check(b.wait_for("first words from A"), "B sees what A typed before", b)
        b.send("and B answers")
        check(a.wait_for("and B answers"), "A sees B's answer", a)

        # 20 KB each way, both at once, with upload from the command session.
        exp_a = lines_file(a, "a20k.txt", 400, "A")
        exp_b = lines_file(b, "b20k.txt", 400, "B")
        a.set_mark()
        b.set_mark()
        for n, f in ((a, "a20k.txt"), (b, "b20k.txt")):
            n.keys(F10)
            n.send("upload " + f)
            n.send("")   # back to the AX.25 session
        check(b.wait_for("A line 00399", timeout=120), "B receives 20 KB", b)
        check(a.wait_for("B line 00399", timeout=120), "A receives 20 KB", a)
        ok, n = received_in_order(b, exp_a)
        check(ok, "A's 20 KB complete and in order at B (%d lines)" % n, b)
        ok, n = received_in_order(a, exp_b)
        check(ok, "B's 20 KB complete and in order at A (%d lines)" % n, a)

        # B hangs up: A is told.
        a.set_mark()
        b.keys(F10)
        b.send("disconnect")
        check(a.wait_for(re.compile(r"AX25 session \d+ closed: ")), "A sees B's disconnect", a)
        a.send("")
        b.send("")
        b.set_mark()
        b.send("ax25 status")
        time.sleep(0.5)
        check("Connected" not in b.since(), "no link left on B", b)

        # And the other way round: A hangs up.
        a.send("connect ax0 N0BBB")
        check(a.wait_for(re.compile(r"AX25 session \d+ connected to N0BBB")), "third connect", a)
        b.set_mark()
        b.send("ax25 status")
        check(b.wait_for("Connected"), "B has the link", b)
        a.keys(F10)
        a.send("disconnect")
        check(a.wait_for(re.compile(r"AX25 session \d+ closed: Normal")), "A's disconnect completes", a)
        time.sleep(1)
        b.set_mark()
        b.send("ax25 status")
        time.sleep(0.5)
        check("Connected" not in b.since(), "B's link is gone after A's DISC", b)
    finally:
        a.close()
        b.close()
        hub.close()


def three_in_a_row():
    hub = Hub(3)
    a, b, c = Node("N0AAA"), Node("N0BBB"), Node("N0CCC")
    try:
        for n, p in zip((a, b, c), hub.ports):
            attach(n, p, extra=["ax25 irtt 1500"])
        a.set_mark()
        a.send("connect ax0 N0CCC N0BBB")
        check(a.wait_for(re.compile(r"AX25 session \d+ connected to N0CCC")), "A reaches C via B", a)
        a.send("through the digipeater")
        c.send("connect ax0 N0AAA")
        check(c.wait_for("through the digipeater"), "C gets A's text", c)
        c.send("reply from C")
        check(a.wait_for("reply from C"), "A gets C's reply", a)
        c.keys(F10)
        c.set_mark()
        c.send("ax25 route")
        time.sleep(0.5)
        check("N0AAA" in c.since() and "Auto" in c.since() and "N0BBB" in c.since(),
              "C learned the path back through B", c)
        b.set_mark()
        b.send("ax25 heard ax0")
        time.sleep(0.5)
        check("N0AAA" in b.since() and "N0CCC" in b.since(), "B heard both ends", b)
        # B relayed: with digipeating off the link cannot carry on.
        b.send("ax25 digipeat ax0 off")
        c.send("")   # C back to its AX.25 session
        a.set_mark()
        c.set_mark()
        a.send("after digipeat off")
        time.sleep(4)
        check("after digipeat off" not in c.since(), "nothing passes B with digipeat off", c)
        b.send("ax25 digipeat ax0 on")
        check(c.wait_for("after digipeat off", timeout=60), "retried frame passes again", c)
    finally:
        for n in (a, b, c):
            n.close()
        hub.close()


two_nodes()
three_in_a_row()
print("FAILURES:", failures if failures else "none")
sys.exit(1 if failures else 0)
