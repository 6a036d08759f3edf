#!/usr/bin/python3
"""A radio channel for drx nodes on ptys: every KISS frame one node sends
reaches all the others, as on a shared frequency.  With a seed it can also
lose, duplicate and delay frames, and a pause (SIGUSR1 toggles it) carries
nothing at all, as when a link fades out.

    kiss_hub.py --ports 3 --loss 0.1 --dup 0.02 --delay 0.05 --seed 7

With --baud each port transmits at that line rate, full duplex (the ports
never wait for each other): a frame arrives when its last bit would have,
its bits being the frame's bytes unescaped plus the checksum and a flag.

prints one line "PORTS /dev/pts/X /dev/pts/Y ..." and runs until killed.
Frames are forwarded whole and in order, so frames of two senders never mix.
"""

import argparse
import heapq
import os
import random
import select
import signal
import sys
import time
import tty

FEND = 0xC0


def describe(c):
    """An AX.25 control field (no digipeaters), modulo 8."""
    if c < 0:
        return "?"
    pf = "P" if c & 0x10 else ""
    if c & 1 == 0:
        return "I%d,%d%s" % ((c >> 1) & 7, c >> 5, pf)
    if c & 3 == 1:
        return "%s%d%s" % (("RR", "RNR", "REJ", "SREJ")[(c >> 2) & 3], c >> 5, pf)
    return "U%02x" % (c & ~0x10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ports", type=int, default=2)
    ap.add_argument("--loss", type=float, default=0.0)
    ap.add_argument("--dup", type=float, default=0.0)
    ap.add_argument("--delay", type=float, default=0.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--baud", type=int, default=0)
    ap.add_argument("--stats", default="")
    ap.add_argument("--log", default="", help="a line per frame: time, port, length, control")
    args = ap.parse_args()
    rng = random.Random(args.seed)

    masters, names = [], []
    for _ in range(args.ports):
        m, s = os.openpty()
        tty.setraw(s)
        masters.append(m)
        names.append(os.ttyname(s))
        # The slave stays open here too, so a node closing it is no hang-up.
    print("PORTS " + " ".join(names), flush=True)

    paused = [False]

    def toggle(*_):
        paused[0] = not paused[0]

    signal.signal(signal.SIGUSR1, toggle)
    stop = [False]
    signal.signal(signal.SIGTERM, lambda *_: stop.__setitem__(0, True))

    bufs = [bytearray() for _ in masters]
    pending = []          # (due, seq, port, frame)
    seq = 0
    counts = {"frames": 0, "lost": 0, "dup": 0}
    last_due = [0.0] * len(masters)
    on_air_until = [0.0] * len(masters)   # --baud: when each transmitter is free
    last_stats = 0.0
    log = open(args.log, "w") if args.log else None
    t_start = time.monotonic()
    while not stop[0]:
        now = time.monotonic()
        timeout = 0.2
        if pending:
            timeout = max(0.0, min(timeout, pending[0][0] - now))
        try:
            ready, _, _ = select.select(masters, [], [], timeout)
        except InterruptedError:
            continue
        for m in ready:
            i = masters.index(m)
            try:
                data = os.read(m, 4096)
            except OSError:
                continue
            bufs[i] += data
            while True:
                start = bufs[i].find(bytes([FEND]))
                if start < 0:
                    bufs[i].clear()
                    break
                end = bufs[i].find(bytes([FEND]), start + 1)
                if end < 0:
                    del bufs[i][:start]
                    break
                frame = bytes(bufs[i][start:end + 1])
                del bufs[i][:end]
                if len(frame) <= 2:
                    continue
                counts["frames"] += 1
                if log:
                    body = frame[2:-1]
                    ctl = body[14] if len(body) > 14 else -1
                    log.write("%.3f %d %d %s\n" % (time.monotonic() - t_start, i, len(body), describe(ctl)))
                    log.flush()
                if paused[0] or rng.random() < args.loss:
                    counts["lost"] += 1
                    continue
                air_end = time.monotonic()
                if args.baud:
                    body = frame[2:-1].replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb")
                    start = max(air_end, on_air_until[i])
                    air_end = start + (len(body) + 3) * 8 / args.baud   # + checksum and flag
                    on_air_until[i] = air_end
                copies = 2 if rng.random() < args.dup else 1
                counts["dup"] += copies - 1
                for j in range(len(masters)):
                    if j == i:
                        continue
                    for _ in range(copies):
                        # Delays vary but the channel keeps frame order.
                        due = max(air_end + rng.uniform(0, args.delay), last_due[j])
                        last_due[j] = due
                        seq += 1
                        heapq.heappush(pending, (due, seq, j, frame))
        now = time.monotonic()
        while pending and pending[0][0] <= now:
            _, _, j, frame = heapq.heappop(pending)
            try:
                os.write(masters[j], frame)
            except OSError:
                pass
        if args.stats and now - last_stats > 0.5:
            last_stats = now
            with open(args.stats, "w") as f:
                f.write("%d %d %d\n" % (counts["frames"], counts["lost"], counts["dup"]))


if __name__ == "__main__":
    main()
