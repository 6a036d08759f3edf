#!/usr/bin/python3
"""Drives a real telnet client on a pseudo-terminal, as a user at a
keyboard would: telnet.py STEP... (e:REGEX waits for output, s:TEXT types a
line, n:REGEX fails when the output so far matches).  The command line of
the client comes from TELNET_CMD (words separated by blanks)."""
import os
import pty
import re
import select
import sys
import time


def main(argv):
    cmd = os.environ["TELNET_CMD"].split()
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(cmd[0], cmd)
    out = b""
    mark = 0

    def read_until(rx, timeout=8.0):
        nonlocal out, mark
        end = time.time() + timeout
        while time.time() < end:
            m = rx.search(out, mark)
            if m:
                mark = m.end()
                return True
            r, _, _ = select.select([fd], [], [], 0.1)
            if r:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    break
                if not data:
                    break
                out += data
        m = rx.search(out, mark)
        if m:
            mark = m.end()
        return bool(m)

    ok = True
    for step in argv[1:]:
        kind, _, arg = step.partition(":")
        if kind == "e":
            if not read_until(re.compile(arg.encode(), re.S)):
                sys.stderr.write("no match for %r\n" % arg)
                ok = False
                break
        elif kind == "s":
            time.sleep(0.2)
            os.write(fd, arg.encode() + b"\r")
        elif kind == "n":
            read_until(re.compile(b"(?!)"), 0.5)
            if re.search(arg.encode(), out):
                sys.stderr.write("unexpected %r\n" % arg)
                ok = False
                break
    try:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    except OSError:
        pass
    if not ok:
        sys.stderr.write("---- terminal ----\n%s\n" % out.decode("latin-1"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
