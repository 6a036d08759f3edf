#!/usr/bin/python3
"""A link through a bad channel: 100 KB from one drx node to another while
the channel loses 10% of the frames (and duplicates and delays some, with a
fixed seed) arrives complete and in order; the link then survives the
channel going silent for 30 s and carries on when it comes back."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drxnode import F10, Failures, Hub, Node, attach  # noqa: E402

failures = Failures()
check = failures.check


hub = Hub(2, loss=0.10, dup=0.02, delay=0.05, seed=11)
a, b = Node("N0AAA"), Node("N0BBB")
try:
    params = ["ax25 irtt 600", "ax25 maxframe 7", "ax25 retry 20", "ax25 maxwait 4000"]
    attach(a, hub.ports[0], extra=params)
    attach(b, hub.ports[1], extra=params)
    a.send("connect ax0 N0BBB")
    check(a.wait_for(re.compile(r"AX25 session \d+ connected to N0BBB"), timeout=60), "connect through loss", a)
    a.send("ready")
    b.send("connect ax0 N0AAA")
    check(b.wait_for("ready", timeout=60), "B takes the call", b)

    lines = ["L%05d %s" % (i, "y" * 93) for i in range(1024)]   # 100 KB
    with open(os.path.join(a.root, "big.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    b.set_mark()
    t0 = time.monotonic()
    a.keys(F10)
    a.send("upload big.txt")
    a.send("")
    # The whole last line, not just its number: the check below must not
    # read it while its tail is still on the way.
    check(b.wait_for(lines[-1], timeout=240), "100 KB arrives", b)
    took = time.monotonic() - t0
    got = [l.strip("\r") for l in b.since().split("\n") if l.startswith("L0") or l.startswith("L1")]
    check(got == lines, "complete and in order (%d of %d lines)" % (len(got), len(lines)), b)
    frames, lost, dup = hub.counts()
    print("100 KB in %.1f s; channel: %d frames, %d lost, %d duplicated" % (took, frames, lost, dup))

    # The channel goes silent for 30 s while A has something to say.
    hub.pause()
    b.set_mark()
    a.send("said during the outage")
    time.sleep(30)
    hub.pause()
    check(b.wait_for("said during the outage", timeout=90), "link recovers after 30 s of silence", b)
    b.send("still here")
    check(a.wait_for("still here", timeout=60), "and carries traffic both ways", a)
    b.keys(F10)
    b.set_mark()
    b.send("ax25 status")
    check(b.wait_for("Connected"), "the link stayed up", b)
finally:
    a.close()
    b.close()
    hub.close()

print("FAILURES:", failures if failures else "none")
sys.exit(1 if failures else 0)
