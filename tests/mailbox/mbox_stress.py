#!/usr/bin/python3
"""Many mailbox users at once over TCP.

  mbox_stress.py send HOST USERS SECONDS OUTFILE
      USERS users (accounts u0..uN-1, password "pw") each send messages to
      the area "pile" with unique subjects as fast as the mailbox takes them,
      until SECONDS pass or the node goes away; every subject that got
      "Msg queued" is written to OUTFILE, one per line, as soon as it is seen.

  mbox_stress.py bench HOST USERS SPOOL
      USERS users at once each log in, send one message to their own area,
      list it and read it; prints the p50/p99 latency of "list" for one user
      alone and for all together, and the time from "Msg queued" to the
      message in the area file (median, p99) as JSON.
"""
import json
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mbox_client import Client  # noqa: E402

PROMPT = r">\r\n"


def sender(host, n, stop_at, out, lock):
    try:
        c = Client(host, 23, timeout=10)
        c.login("u%d" % n, "pw")
        c.prompt(10)
        k = 0
        while time.time() < stop_at:
            subj = "s%d-%d-%d" % (n, k, random.randrange(1 << 30))
            k += 1
            c.send("sp pile")
            c.expect("Subject:", 10)
            c.send(subj)
            c.expect("Enter message", 10)
            for i in range(random.randrange(1, 6)):
                c.send("line %d of %s" % (i, subj))
            c.send("/ex")
            c.expect("Msg queued", 10)
            with lock:
                out.write(subj + "\n")
                out.flush()
            c.prompt(10)
    except Exception:
        pass  # the node was killed under us


def cmd_send(host, users, secs, path):
    stop_at = time.time() + float(secs)
    lock = threading.Lock()
    with open(path, "w") as out:
        ts = [threading.Thread(target=sender, args=(host, i, stop_at, out, lock)) for i in range(int(users))]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    return 0


def pct(vals, p):
    if not vals:
        return None
    v = sorted(vals)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def one_user(host, n, spool, lists, arrivals, errors, start_evt, rounds):
    c = None
    try:
        c = Client(host, 23, timeout=30)
        c.login("b%d" % n, "pw")
        c.prompt(30)
        start_evt.wait()
        subj = "bench-%d-%d" % (n, random.randrange(1 << 30))
        c.send("sp b%d" % n)
        c.expect("Subject:", 30)
        c.send(subj)
        c.expect("Enter message", 30)
        c.send("bench text")
        c.send("/ex")
        c.expect("Msg queued", 30)
        queued = time.time()
        c.prompt(30)
        area = os.path.join(spool, "b%d.txt" % n)
        seen = None
        while time.time() - queued < 60:
            try:
                if subj.encode() in open(area, "rb").read():
                    seen = time.time()
                    break
            except OSError:
                pass
            time.sleep(0.02)
        if seen:
            arrivals.append(seen - queued)
        # The table takes in mail that arrived after the command that ran
        # when it came: one command first, then every list shows it.
        c.send("xm")
        c.prompt(30)
        for _ in range(rounds):
            t0 = time.time()
            c.send("l")
            c.expect("St\\.  #", 30)
            c.prompt(30)
            lists.append(time.time() - t0)
        c.send("r 1")
        c.expect("bench text", 30)
        c.prompt(30)
        c.send("bye")
        c.close()
    except Exception as e:
        errors.append(repr(e) + " after: " + c.transcript[-300:].decode("latin-1"))


def run_bench(host, users, spool, rounds):
    lists, arrivals, errors = [], [], []
    start = threading.Event()
    ts = [threading.Thread(target=one_user, args=(host, i, spool, lists, arrivals, errors, start, rounds))
          for i in range(users)]
    for t in ts:
        t.start()
    time.sleep(1.0 + users * 0.05)  # everyone logged in
    start.set()
    for t in ts:
        t.join()
    return lists, arrivals, errors


def cmd_bench(host, users, spool):
    users = int(users)
    solo, _, e1 = run_bench(host, 1, spool, 20)
    if not solo:
        print(json.dumps({"errors": e1}))
        return 1
    many, arrivals, e2 = run_bench(host, users, spool, 5)
    p99_solo, p99_many = pct(solo, 99), pct(many, 99)
    print(json.dumps({
        "users": users,
        "list_p50_one_ms": round(pct(solo, 50) * 1000, 1),
        "list_p99_one_ms": round(p99_solo * 1000, 1),
        "list_p50_all_ms": round(pct(many, 50) * 1000, 1) if many else None,
        "list_p99_all_ms": round(p99_many * 1000, 1) if many else None,
        "list_p99_ratio": round(p99_many / p99_solo, 2) if many and p99_solo else None,
        "queued_to_area_median_ms": round(pct(arrivals, 50) * 1000, 1) if arrivals else None,
        "queued_to_area_p99_ms": round(pct(arrivals, 99) * 1000, 1) if arrivals else None,
        "arrived": len(arrivals),
        "errors": e1 + e2,
    }))
    return 0 if not (e1 or e2) else 1


if __name__ == "__main__":
    if sys.argv[1] == "send":
        sys.exit(cmd_send(*sys.argv[2:6]))
    sys.exit(cmd_bench(*sys.argv[2:5]))
