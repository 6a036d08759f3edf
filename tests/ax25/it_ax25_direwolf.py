#!/usr/bin/python3
"""drx against Direwolf's own connected-mode AX.25 over the two-Direwolf
audio loop: drx on instance A's KISS TCP port, an AGW client on instance B.
The AGW client calls drx and drx calls the AGW client; text and 20 KB each
way arrive complete and in order; either side can hang up.  The loop runs
the 9600 bit/s modem so the 20 KB legs take seconds, not minutes."""

import os
import sys
import re
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.environ.get("DRX_SRC", os.path.join(HERE, "../..")), "tests/fixtures/direwolf"))
from drxnode import F10, Failures, Node  # noqa: E402
from agw_client import Agw  # noqa: E402

from dwpair import DirewolfPair, require_direwolf  # noqa: E402

require_direwolf()

failures = Failures()


def check(cond, what, node=None, dw=None):
    return failures.check(cond, what, node, dw=dw)


def lines(tag, n):
    return ["%s%04d %s" % (tag, i, "z" * 44) for i in range(n)]


MODEM = int(os.environ.get("AX25_DW_MODEM", "9600"))
conf = "PACLEN 128\nMAXFRAME 4\nFRACK 3\nRETRY 10\nTXDELAY 10\n"
with DirewolfPair(modem=MODEM, calls=("N0DWA", "N0DWB"), extra_conf=conf) as dw:
    node = Node("N0DRX")
    agw = None
    try:
        node.send("ax25 mycall N0DRX")
        node.send("ax25 paclen 128")
        node.send("ax25 maxframe 4")
        node.send("ax25 irtt 3000")
        node.send("attach asy 127.0.0.1:%d 0 ax25 ax0 4096 256 9600" % dw.kiss_a)
        agw = Agw(dw.agw_b, "N0AGW")

        # 1. The AGW client calls drx; the operator takes the call.
        agw.connect("N0DRX")
        ev = agw.wait_event("C", 30)
        check(ev is not None and "CONNECTED" in ev, "AGW client connects to drx (%r)" % ev, node, dw)
        agw.send("N0DRX", b"hello drx from direwolf\r")
        time.sleep(2)
        node.set_mark()
        node.send("connect ax0 N0AGW")
        check(node.wait_for("hello drx from direwolf", 30), "drx shows the caller's text", node, dw)
        node.send("hello direwolf from drx")
        check(agw.wait_data(b"hello direwolf from drx\r", 30), "AGW client gets drx's text", node, dw)

        # 20 KB from the AGW client to drx.
        to_drx = lines("W", 420)
        node.set_mark()
        t0 = time.monotonic()
        agw.send("N0DRX", ("\r".join(to_drx) + "\r").encode())
        check(node.wait_for(to_drx[-1], 240), "20 KB reach drx", node, dw)
        t1 = time.monotonic()
        got = [l.strip("\r") for l in node.since().split("\n") if l.startswith("W")]
        check(got == to_drx, "complete and in order at drx (%d of %d lines)" % (len(got), len(to_drx)), node)
        # 20 KB from drx to the AGW client.
        to_agw = lines("D", 420)
        with open(os.path.join(node.root, "out.txt"), "w") as f:
            f.write("\n".join(to_agw) + "\n")
        agw.data.clear()
        t2 = time.monotonic()
        node.keys(F10)
        node.send("upload out.txt")
        node.send("")
        check(agw.wait_data(to_agw[-1].encode() + b"\r", 240), "20 KB reach the AGW client", node, dw)
        t3 = time.monotonic()
        got = agw.data.decode(errors="replace").split("\r")
        got = [l for l in got if l.startswith("D")]
        check(got == to_agw, "complete and in order at the AGW client (%d lines)" % len(got), node)
        print("20 KB at %d bit/s: Direwolf->drx %.1f s, drx->Direwolf %.1f s" % (MODEM, t1 - t0, t3 - t2))

        # The AGW client hangs up.
        node.set_mark()
        agw.disconnect("N0DRX")
        check(node.wait_for(re.compile(r"AX25 session \d+ closed: "), 30), "drx sees the AGW client's disconnect", node, dw)
        check(agw.wait_event("d", 30) is not None, "AGW client told the link is down", node, dw)
        node.send("")

        # 2. drx calls the AGW client; drx hangs up.
        node.set_mark()
        node.send("connect ax0 N0AGW")
        check(node.wait_for(re.compile(r"AX25 session \d+ connected to N0AGW"), 30), "drx connects to the AGW client", node, dw)
        ev = agw.wait_event("C", 30)
        check(ev is not None and "CONNECTED" in ev, "AGW client sees the incoming call (%r)" % ev, node, dw)
        agw.data.clear()
        node.send("drx calling")
        check(agw.wait_data(b"drx calling\r", 30), "text to the AGW client", node, dw)
        agw.send("N0DRX", b"agw answers\r")
        check(node.wait_for("agw answers", 30), "text from the AGW client", node, dw)
        node.keys(F10)
        node.send("disconnect")
        check(agw.wait_event("d", 30) is not None, "AGW client sees drx's disconnect", node, dw)
        node.set_mark()
        node.send("ax25 status")
        time.sleep(0.5)
        check("Connected" not in node.since(), "no link left in drx", node)
    finally:
        if agw:
            agw.close()
        node.close()

print("FAILURES:", failures if failures else "none")
sys.exit(1 if failures else 0)
