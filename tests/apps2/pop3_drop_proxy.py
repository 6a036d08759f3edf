"""A TCP relay in front of a POP3 server that cuts both connections part of
the way through the answer to the second RETR, as a server that dies while
sending a message: pop3_drop_proxy.py LISTEN-ADDR PORT SERVER-ADDR PORT."""
import socket
import sys
import threading

laddr, lport, saddr, sport = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind((laddr, lport))
ls.listen(4)
print("ready", flush=True)


def serve(c):
    s = socket.create_connection((saddr, sport))
    state = {"cut": False, "armed": False}

    def up():
        try:
            while True:
                d = c.recv(4096)
                if not d:
                    break
                if b"RETR 2" in d:
                    state["armed"] = True
                s.sendall(d)
        except OSError:
            pass

    threading.Thread(target=up, daemon=True).start()
    try:
        while True:
            d = s.recv(4096)
            if not d:
                break
            if state["armed"]:
                # The status line and a little of the message, then nothing.
                c.sendall(d[:60])
                break
            c.sendall(d)
    except OSError:
        pass
    for x in (c, s):
        try:
            x.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        x.close()


while True:
    conn, _ = ls.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
