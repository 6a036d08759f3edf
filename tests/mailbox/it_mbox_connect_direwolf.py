#!/usr/bin/python3
""""connect" out of the mailbox to Direwolf's own connected mode: drx on
Direwolf A's KISS port, a mailbox user at drx's console connecting out to
an AGW client registered on Direwolf B, over the two-Direwolf audio loop.
The station is called by the user's callsign with the SSID inverted; lines
pass both ways with a packet station's line ends; the escape character
disconnects the station and returns to the prompt; the station hanging up
returns too."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("DRX_SRC", os.path.join(HERE, "../.."))
sys.path.insert(0, os.path.join(SRC, "tests/ax25"))
sys.path.insert(0, os.path.join(SRC, "tests/fixtures/direwolf"))

from drxnode import Failures, Node  # noqa: E402
from agw_client import Agw  # noqa: E402

from dwpair import DirewolfPair, require_direwolf  # noqa: E402

require_direwolf()

failures = Failures()
check = failures.check


def step(node, line, expect, what, timeout=15):
    node.set_mark()
    node.send(line)
    return check(node.wait_for(expect, timeout=timeout), what, node)


ME = "N0USR-15"   # the user n0usr (SSID 0) as the station sees it
conf = "PACLEN 128\nMAXFRAME 4\nFRACK 3\nRETRY 10\nTXDELAY 10\n"
with DirewolfPair(modem=9600, calls=("N0DWA", "N0DWB"), extra_conf=conf) as dw:
    node = Node("N0DRX")
    agw = None
    try:
        os.makedirs(os.path.join(node.root, "spool", "mail"), exist_ok=True)
        with open(os.path.join(node.root, "ftpusers"), "w") as f:
            f.write("n0usr pw / 0x7f\n")
        node.send("hostname dwnode")
        node.send("ax25 mycall N0DRX")
        node.send("ax25 paclen 128")
        node.send("ax25 irtt 3000")
        node.send("attach asy 127.0.0.1:%d 0 ax25 ax0 4096 256 9600" % dw.kiss_a)
        agw = Agw(dw.agw_b, "N0AGW")
        step(node, "bbs", "login: ", "local login asked")
        step(node, "n0usr", "Password: ", "password asked")
        step(node, "pw", "You have 0 messages.", "logged in")

        step(node, "c ax0 N0AGW", "Trying...  The escape character is: CTRL-T", "connect starts")
        ev = agw.wait_event("C", 30)
        check(ev is not None and ME in ev, "Direwolf is called by %s (%r)" % (ME, ev), node, agw)
        check(node.wait_for("*** connected to N0AGW", timeout=30), "connected", node, agw)
        node.send("hello over the air")
        check(agw.wait_data(b"hello over the air\r", 30), "the user's line reaches the station", node, agw)
        check(b"\n" not in agw.data, "and ends with a lone CR", node, agw)
        node.set_mark()
        agw.send(ME, b"answer from direwolf\r")
        check(node.wait_for("answer from direwolf\n", timeout=30), "the station's line reaches the user", node, agw)
        node.set_mark()
        node.keys("\x14\n")
        check(agw.wait_event("d", 30) is not None, "escape: drx disconnects the station", node, agw)
        check(node.wait_for(",Z >", timeout=15), "and the user is back at the prompt", node, agw)
        step(node, "m", "Local    (n0usr)", "the mailbox answers again")

        # The station hangs up: the user is told and is back at the prompt.
        step(node, "c ax0 N0AGW", "Trying...", "second connect")
        check(agw.wait_event("C", 30) is not None, "second call reaches Direwolf", node, agw)
        check(node.wait_for("*** connected to N0AGW", timeout=30), "connected again", node, agw)
        node.set_mark()
        agw.disconnect(ME)
        check(node.wait_for("*** reconnected to DWNODE", timeout=30), "the station hung up: the user is told", node)
        step(node, "m", "Local    (n0usr)", "and is back in the mailbox")
        step(node, "bye", "zavo> ", "bye back to the console")
    finally:
        if agw:
            agw.close()
        node.close()

print("FAILURES:", failures if failures else "none")
sys.exit(1 if failures else 0)
