#!/usr/bin/python3
"""The mailbox from drx's own console ("bbs"): a local login, a bad
password first, a message sent and listed after it arrived, bye back to the
command prompt, and the sysop mode's console commands."""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ax25"))
from drxnode import Node  # noqa: E402

failures = []


def check(cond, what, node):
    if not cond:
        failures.append(what)
        print("FAIL:", what)
        print(node.text()[-3000:])
    return cond


def step(n, line, expect, what, timeout=10):
    n.set_mark()
    n.send(line)
    return check(n.wait_for(expect, timeout=timeout), what, n)


n = Node("N0LOC", autoexec="hostname localnode\n")
try:
    with open(os.path.join(n.root, "ftpusers"), "w") as f:
        f.write("fred secret / 0x7f\n")
    os.makedirs(os.path.join(n.root, "spool", "mail"), exist_ok=True)
    check(n.wait_for("zavo> ", since_mark=False), "console up", n)
    step(n, "bbs", "login: ", "bbs asks for the login")
    step(n, "fred", "Password: ", "password asked")
    step(n, "wrong", "Login incorrect", "bad password refused")
    step(n, "fred", "Password: ", "second try")
    step(n, "secret", "You have 0 messages.", "local login")
    check("secret" not in n.text() and "wrong" not in n.text(), "passwords not echoed at the console", n)
    step(n, "sp fred", "Subject:", "send")
    step(n, "from the console", "Enter message", "text")
    n.send("typed at the keyboard")
    step(n, "/ex", "Msg queued", "queued")
    area = os.path.join(n.root, "spool", "mail", "fred.txt")
    for _ in range(100):
        if os.path.exists(area) and b"from the console" in open(area, "rb").read():
            break
        time.sleep(0.1)
    step(n, "l", "You have new mail.", "new mail notice")
    step(n, "l", "from the console", "listed")
    step(n, "@", "Type 'exit' to return", "sysop mode without a password configured")
    step(n, "hostname", "localnode", "a console command in sysop mode")
    step(n, "exit", "Current msg#", "exit leaves sysop mode, not drx")
    step(n, "bye", "for calling localnode ZAVO.", "bye")
    check(n.wait_for("zavo> "), "back at the console", n)
    check(n.proc.poll() is None, "drx still running", n)
finally:
    n.close()

print("FAILURES:", failures if failures else "none")
sys.exit(1 if failures else 0)
