#!/usr/bin/python3
"""Kernel-side servers for the mailbox gateway tests, on ADDR:
  7     echo; a line "quit" closes the connection; telnet options offered
        at the start must be declined by the gateway
  79    finger: answers the one query line it gets
  2000  sends a greeting and closes
Runs until killed."""
import socket
import sys
import threading

IAC, WILL, DO = 255, 251, 253


def echo(c):
    c.sendall(bytes([IAC, WILL, 1, IAC, DO, 24]) + b"echo ready\r\n")
    buf = b""
    while True:
        d = c.recv(65536)
        if not d:
            break
        c.sendall(d)
        buf = (buf + d)[-64:]
        if b"quit" in buf:
            break


def finger(c):
    q = b""
    while b"\n" not in q:
        d = c.recv(512)
        if not d:
            return
        q += d
    c.sendall(b"Finger for [" + q.strip() + b"]: Login: tester\r\n")


def greet(c):
    c.sendall(b"hello and goodbye\r\n")


def serve(addr, port, fn):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(8)
    while True:
        c, _ = s.accept()

        def run(c=c):
            try:
                fn(c)
            except OSError:
                pass
            c.close()
        threading.Thread(target=run, daemon=True).start()


addr = sys.argv[1]
for port, fn in ((79, finger), (2000, greet)):
    threading.Thread(target=serve, args=(addr, port, fn), daemon=True).start()
serve(addr, 7, echo)
