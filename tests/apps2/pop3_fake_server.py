"""A scripted POP3 server for the cases a real one will not produce: a RETR
refused with "-ERR", a slow greeting (to kick during a poll).  Every command
it receives is appended to LOG, one per line, and every connection counted.
pop3_fake_server.py ADDR PORT LOG"""
import socket
import sys
import threading
import time

addr, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
MESSAGES = {
    1: b"Subject: one\r\n\r\nfirst body\r\n",
    2: b"Subject: two\r\n\r\nnever sent\r\n",
    3: b"Subject: three\r\n\r\n..stuffed\r\nthird body\r\n",
}
lock = threading.Lock()


def note(text):
    with lock:
        with open(log, "a") as f:
            f.write(text + "\n")


def serve(c, n):
    f = c.makefile("rb")
    note("CONNECT %d" % n)
    time.sleep(1.5)          # a slow greeting: the poll is under way meanwhile
    c.sendall(b"+OK fake ready\r\n")
    for raw in f:
        line = raw.decode("latin-1").rstrip("\r\n")
        note(line)
        word = line.split(" ")[0].upper()
        if word in ("USER", "PASS", "DELE"):
            c.sendall(b"+OK\r\n")
        elif word == "STAT":
            c.sendall(b"+OK 3 120\r\n")
        elif word == "RETR":
            k = int(line.split()[1])
            if k == 2:
                c.sendall(b"-ERR message 2 is locked\r\n")
            else:
                c.sendall(b"+OK\r\n" + MESSAGES[k] + b".\r\n")
        elif word == "QUIT":
            c.sendall(b"+OK bye\r\n")
            break
        else:
            c.sendall(b"-ERR unknown\r\n")
    c.close()


ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind((addr, port))
ls.listen(4)
print("ready", flush=True)
count = 0
while True:
    conn, _ = ls.accept()
    count += 1
    threading.Thread(target=serve, args=(conn, count), daemon=True).start()
