#!/usr/bin/env python3
"""A small RFC 1288 finger server for drx's finger client: reads one query
line per connection, appends it to the log (repr, one per line), answers
with a short reply that also carries terminal controls, and closes.

  fingerd_peer.py PORT LOG COUNT
"""
import socket
import sys


def main():
    port, log, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("0.0.0.0", port))
    ls.listen(4)
    ls.settimeout(30)
    for _ in range(count):
        conn, _ = ls.accept()
        conn.settimeout(5)
        q = b""
        while not q.endswith(b"\n"):
            d = conn.recv(100)
            if not d:
                break
            q += d
        with open(log, "a") as f:
            f.write(repr(q) + "\n")
        user = q.strip().decode("ascii", "replace")
        conn.sendall(("Login: %s\r\nPlan:\r\n" % user).encode()
                     + b"\x1b[2Jscreen kept\x07\r\nend of plan\r\n")
        conn.close()


if __name__ == "__main__":
    main()
