#!/usr/bin/python3
"""Mail store under stress: drx's append path and areatab at the same time,
and kill -9 at random moments of an append or a rebuild.

After everything, the index must be exactly what a fresh build of the area
text gives, and every message whose append was acknowledged must be in it.
mailstore_driver stands in for drx's delivery and start-up recovery (same
library calls, same locks)."""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("DRX_BUILD", "build")
AREATAB = os.environ.get("AREATAB_BIN", os.path.join(BUILD, "areatab"))
DRIVER = os.path.join(BUILD, "mailstore_driver")
ENV = dict(os.environ, TZ="UTC")


def check(root, area):
    out = subprocess.run([DRIVER, "check", root, area], capture_output=True, text=True, env=ENV)
    lines = out.stdout.split("\n")
    if out.returncode != 0 or not lines[0].startswith("ok "):
        sys.exit("FAIL: index of %s does not match its area text: %s" % (area, out.stdout[:200]))
    return [int(l.split()[1]) for l in lines[1:] if l.startswith("id ")]


def acks_of(text):
    return [int(l.split()[1]) for l in text.split("\n") if l.startswith("ack ")]


def concurrent(root):
    """1000 appends while areatab rebuilds the same area in a loop."""
    app = subprocess.Popen([DRIVER, "append", root, "stress", "1", "1000"],
                           stdout=subprocess.PIPE, text=True, env=ENV)
    # Rebuilds start once the area exists: before the first acknowledged
    # append there is nothing to index, and areatab rightly says so.
    first = app.stdout.readline()
    rebuilds = 0
    deadline = time.time() + 90
    while app.poll() is None and time.time() < deadline:
        one = random.random() < 0.5
        args = [AREATAB, "-d", root] + (["stress"] if one else [])
        r = subprocess.run(args, capture_output=True, text=True, env=ENV)
        if r.returncode != 0:
            sys.exit("FAIL: areatab failed during appends: " + r.stdout[-300:])
        rebuilds += 1
    # Read the rest through the same buffered reader as the first line:
    # communicate() with a timeout reads the raw pipe and would lose the
    # lines readline() had already buffered.
    out = app.stdout.read()
    app.wait(timeout=30)
    if app.returncode != 0:
        sys.exit("FAIL: appender failed")
    acks = acks_of(first + out)
    ids = check(root, "stress")
    if acks != list(range(1, 1001)) or ids != acks:
        sys.exit("FAIL: lost or extra messages: %d acks, %d records" % (len(acks), len(ids)))
    print("concurrent: 1000 appends, %d areatab runs, index consistent" % rebuilds)


def kills(root):
    """kill -9 of the appender or of areatab at random moments."""
    acked = []
    next_id = 1
    rounds = stale = torn = 0
    deadline = time.time() + 60
    while rounds < 40 and time.time() < deadline:
        rounds += 1
        # Large messages in some rounds, so that a kill can tear a write.
        count, body = random.choice([("300", "200"), ("40", "400000")])
        app = subprocess.Popen([DRIVER, "append", root, "crash", str(next_id), count, body],
                               stdout=subprocess.PIPE, text=True, env=ENV)
        tab = subprocess.Popen([AREATAB, "-d", root, "crash"], stdout=subprocess.DEVNULL, env=ENV)
        time.sleep(random.uniform(0.0, 0.08))
        victims = random.choice([[app], [tab], [app, tab]])
        for p in victims:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
        # A survivor may now wait on the victim's stale lock, as drx would
        # until its next start: give it a moment, then kill it too.
        for p in (app, tab):
            if p not in victims:
                try:
                    p.wait(timeout=2)
                except subprocess.TimeoutExpired:
                    os.kill(p.pid, signal.SIGKILL)
        out, _ = app.communicate()
        tab.wait()
        got = acks_of(out)
        acked += got
        next_id = (max(got) if got else next_id) + 1000   # never reuse a number
        mail = os.path.join(root, "spool/mail")
        if os.path.exists(os.path.join(mail, "crash.lck")):
            stale += 1
        txt = os.path.join(mail, "crash.txt")
        if os.path.exists(txt) and os.path.getsize(txt) > 0:
            with open(txt, "rb") as f:
                f.seek(-1, 2)
                if f.read(1) != b"\n":
                    torn += 1
        # What drx does at its next start: stale indexes, then stale locks.
        subprocess.run([DRIVER, "recover", root], check=True, env=ENV)
        ids = check(root, "crash")
        missing = set(acked) - set(ids)
        if missing:
            sys.exit("FAIL: acknowledged messages lost: %s" % sorted(missing)[:10])
    print("kills: %d rounds (%d left a stale lock, %d a torn last line), "
          "%d acknowledged messages all kept, index consistent" % (rounds, stale, torn, len(acked)))


def main():
    random.seed(int(os.environ.get("SEED", time.time())))
    root = tempfile.mkdtemp(prefix="drx-mailstress-")
    try:
        os.makedirs(os.path.join(root, "spool/mail"))
        with open(os.path.join(root, "spool/areas"), "w") as f:
            f.write("stress Public stress area\n")
        concurrent(root)
        kills(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("PASS")


main()
