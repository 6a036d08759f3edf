#!/usr/bin/python3
"""The mailbox reached through Direwolf's own connected mode: drx on
Direwolf A's KISS port with the AX25 listener started, an AGW client on
Direwolf B calling drx's mailbox callsign over the two-Direwolf audio loop,
logging in by callsign, sending a message that lands in its area, and
saying bye."""

import os
import sys
import time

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


conf = "PACLEN 128\nMAXFRAME 4\nFRACK 3\nRETRY 10\nTXDELAY 10\n"
with DirewolfPair(modem=9600, calls=("N0DWA", "N0DWB"), extra_conf=conf) as dw:
    node = Node("N0DRX")
    agw = None
    try:
        os.makedirs(os.path.join(node.root, "spool", "mail"), exist_ok=True)
        node.send("hostname dwnode")
        node.send("ax25 mycall N0DRX")
        node.send("ax25 bbscall N0DRX-8")
        node.send("ax25 paclen 128")
        node.send("ax25 irtt 3000")
        node.send("attach asy 127.0.0.1:%d 0 ax25 ax0 4096 256 9600" % dw.kiss_a)
        node.send("start ax25")
        agw = Agw(dw.agw_b, "N0AGW")
        agw.connect("N0DRX-8")
        ev = agw.wait_event("C", 30)
        check(ev is not None and "CONNECTED" in ev, "AGW client reaches the mailbox (%r)" % ev, node, agw)
        check(agw.wait_data(b"[ZAVO-", 30), "system identifier", node, agw)
        check(agw.wait_data(b"Welcome n0agw,", 30), "admitted by callsign", node, agw)
        check(agw.wait_data(b"Z >\r", 30), "prompt", node, agw)
        agw.data.clear()
        agw.send("N0DRX-8", b"sp n0agw\r")
        check(agw.wait_data(b"Subject:\r", 30), "subject asked", node, agw)
        agw.send("N0DRX-8", b"via direwolf\r")
        check(agw.wait_data(b"(^A aborts):\r", 30), "text asked", node, agw)
        agw.send("N0DRX-8", b"a message over the audio loop\r/ex\r")
        check(agw.wait_data(b"Msg queued\r", 60), "queued", node, agw)
        area = os.path.join(node.root, "spool", "mail", "n0agw.txt")
        for _ in range(100):
            if os.path.exists(area) and b"via direwolf" in open(area, "rb").read():
                break
            time.sleep(0.1)
        check(os.path.exists(area) and b"a message over the audio loop" in open(area, "rb").read(),
              "in the caller's area", node, agw)
        agw.data.clear()
        agw.send("N0DRX-8", b"bye\r")
        check(agw.wait_data(b"for calling dwnode ZAVO.", 30), "farewell", node, agw)
        check(agw.wait_event("d", 30) is not None, "the mailbox clears the link", node, agw)
    finally:
        if agw:
            agw.close()
        node.close()

print("FAILURES:", failures if failures else "none")
sys.exit(1 if failures else 0)
