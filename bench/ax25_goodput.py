#!/usr/bin/python3
"""Goodput of a connected-mode transfer over the two-Direwolf audio loop:
drx -> drx (each drx on one Direwolf's KISS TCP port) against Direwolf ->
Direwolf (AGW clients using Direwolf's own connected mode), the same data,
paclen and window, in the same run.  Prints both times and the ratio.

    DRX_BIN=build/drx bench/ax25_goodput.py [--kb 100] [--modem 1200]

With --line, drx -> drx over a simulated full-duplex line of --modem bit/s
instead (tests/ax25/kiss_hub.py --baud): the anchor is the line itself,
its rate less the framing of each I frame (address, control, identifier,
checksum, flag), so the ratio is the share of the channel the link uses.

    DRX_BIN=build/drx bench/ax25_goodput.py --line --kb 100 --paclen 256 --maxframe 7

A JSON line of the figures goes to $AX25_JSON when set; $AX25_FRAME_LOG
names a file for the line's frames, one a line.
"""

import argparse
import json
import os
import re
import sys
import time

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(SRC, "tests/ax25"))
sys.path.insert(0, os.path.join(SRC, "tests/fixtures/direwolf"))
from agw_client import Agw  # noqa: E402
from drxnode import F10, Hub, Node  # noqa: E402


def payload(kb):
    lines = ["G%05d %s" % (i, "p" * 92) for i in range(kb * 1024 // 100)]
    return lines


def drx_to_drx(ports, lines, paclen, maxframe, drx, extra=()):
    a, b = Node("N0XA", drx=drx), Node("N0XB", drx=drx)
    try:
        for n, port in ((a, ports[0]), (b, ports[1])):
            n.send("ax25 mycall " + n.call)
            n.send("ax25 paclen %d" % paclen)
            n.send("ax25 maxframe %d" % maxframe)
            n.send("ax25 irtt 4000")
            for e in extra:
                n.send(e)
            # The KISS link runs fast so whole windows reach the TNC at
            # once and go out in one transmission.
            n.send("attach asy %s 0 ax25 ax0 8192 256 115200" % port)
        a.send("connect ax0 N0XB")
        if not a.wait_for(re.compile(r"\*\*\* Connected|AX25 session \d+ connected to"), 60):
            raise RuntimeError("drx could not connect")
        a.send("go")
        b.send("connect ax0 N0XA")
        b.wait_for("go", 60)
        with open(os.path.join(a.root, "data.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        b.set_mark()
        t0 = time.monotonic()
        a.keys(F10)
        a.send("upload data.txt")
        if not b.wait_for(lines[-1], 7200):
            raise RuntimeError("drx transfer did not finish")
        t = time.monotonic() - t0
        got = [l.strip("\r") for l in b.since().split("\n") if l.startswith("G")]
        return t, got == lines
    finally:
        a.close()
        b.close()


def dw_to_dw(dw, lines):
    a, b = Agw(dw.agw_a, "N0YA"), Agw(dw.agw_b, "N0YB")
    try:
        a.connect("N0YB")
        if not a.wait_event("C", 60):
            raise RuntimeError("Direwolf could not connect")
        b.wait_event("C", 30)
        data = ("\r".join(lines) + "\r").encode()
        t0 = time.monotonic()
        a.send("N0YB", data, chunk=256)
        if not b.wait_data(lines[-1].encode() + b"\r", 7200):
            raise RuntimeError("Direwolf transfer did not finish")
        t = time.monotonic() - t0
        got = [l for l in b.data.decode(errors="replace").split("\r") if l.startswith("G")]
        a.disconnect("N0YB")
        return t, got == lines
    finally:
        a.close()
        b.close()


def line_run(args, drx, lines, size):
    # The whole window goes to the TNC at once and T1 runs from then, so the
    # initial round trip must cover a window's time on the air (12.8 s for
    # 7 x 256 at 1200 bit/s), as an operator sets it for such a channel;
    # otherwise T1 expires while frames still wait their turn and the
    # window is sent twice.  --extra "ax25 irtt N" overrides it.
    window_ms = args.maxframe * (args.paclen + 19) * 8 * 1000 // args.modem
    extra = ["ax25 irtt %d" % max(4000, window_ms)] + (args.extra or [])
    hub = Hub(2, baud=args.modem, log=os.environ.get("AX25_FRAME_LOG", ""))
    try:
        t, ok = drx_to_drx(hub.ports, lines, args.paclen, args.maxframe, drx, extra)
    finally:
        hub.close()
    frames = -(-size // args.paclen)
    # Each I frame: two addresses (14), control and identifier (2),
    # checksum (2) and one flag.
    line_bytes = size + frames * 19
    t_line = line_bytes * 8 / args.modem
    print("drx -> drx over the line: %7.1f s  %6.0f bit/s  %s" % (t, size * 8 / t, "ok" if ok else "DATA WRONG"))
    print("%d bytes at %d bit/s full duplex, paclen %d, maxframe %d: the line alone takes %.1f s; "
          "goodput / line rate after framing = %.3f" % (size, args.modem, args.paclen, args.maxframe, t_line, t_line / t))
    if os.environ.get("AX25_JSON"):
        with open(os.environ["AX25_JSON"], "a") as f:
            f.write(json.dumps({"bench": "ax25_goodput_line", "bytes": size, "baud": args.modem,
                                "paclen": args.paclen, "maxframe": args.maxframe, "seconds": t,
                                "line_seconds": t_line, "ratio": t_line / t, "ok": ok}) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kb", type=int, default=100)
    ap.add_argument("--modem", type=int, default=1200)
    ap.add_argument("--paclen", type=int, default=128)
    ap.add_argument("--maxframe", type=int, default=4)
    ap.add_argument("--line", action="store_true", help="a simulated line instead of Direwolf")
    ap.add_argument("--extra", action="append", help="a command for both nodes before attaching")
    args = ap.parse_args()
    drx = os.environ.get("DRX_BIN", os.path.join(SRC, "build/drx"))
    lines = payload(args.kb)
    size = len("\n".join(lines)) + 1
    if args.line:
        line_run(args, drx, lines, size)
        return
    from dwpair import DirewolfPair  # noqa: E402
    # Direwolf talks AX.25 2.2 (modulo 128) to another Direwolf: its window
    # there is EMAXFRAME, so both are set for a like-for-like comparison.
    conf = "PACLEN %d\nMAXFRAME %d\nEMAXFRAME %d\nFRACK 4\nRETRY 10\n" % (args.paclen, args.maxframe, args.maxframe)
    with DirewolfPair(modem=args.modem, calls=("N0DWA", "N0DWB"), extra_conf=conf) as dw:
        t_drx, ok_drx = drx_to_drx(("127.0.0.1:%d" % dw.kiss_a, "127.0.0.1:%d" % dw.kiss_b), lines,
                                   args.paclen, args.maxframe, drx)
        print("drx -> drx:             %7.1f s  %6.0f bit/s  %s" % (t_drx, size * 8 / t_drx, "ok" if ok_drx else "DATA WRONG"), flush=True)
        t_dw, ok_dw = dw_to_dw(dw, lines)
        print("Direwolf -> Direwolf:   %7.1f s  %6.0f bit/s  %s" % (t_dw, size * 8 / t_dw, "ok" if ok_dw else "DATA WRONG"), flush=True)
    print("%d bytes at %d bit/s, paclen %d, window %d: goodput ratio drx/Direwolf = %.2f"
          % (size, args.modem, args.paclen, args.maxframe, t_dw / t_drx))
    if os.environ.get("AX25_JSON"):
        with open(os.environ["AX25_JSON"], "a") as f:
            f.write(json.dumps({"bench": "ax25_goodput_direwolf", "bytes": size, "baud": args.modem,
                                "paclen": args.paclen, "maxframe": args.maxframe, "drx_seconds": t_drx,
                                "direwolf_seconds": t_dw, "ratio": t_dw / t_drx, "ok": ok_drx and ok_dw}) + "\n")


if __name__ == "__main__":
    main()
