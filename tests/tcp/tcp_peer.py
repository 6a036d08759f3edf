"""Kernel-side peers for the TCP integration tests (run inside the
namespace with /usr/bin/python3).  Each subcommand exits 0 on success and
prints what went wrong otherwise."""
import hashlib, os, socket, sys, threading, time

DRX = "192.0.2.2"


def blob(n, seed=1):
    out = bytearray()
    h = hashlib.sha256(str(seed).encode()).digest()
    while len(out) < n:
        h = hashlib.sha256(h).digest()
        out += h * 64
    return bytes(out[:n])


def pump(sock, data, half_close=True, stall=0):
    """Send data while reading back; return what came back before EOF."""
    got = []
    def reader():
        if stall:
            time.sleep(stall)
        while True:
            b = sock.recv(65536)
            if not b:
                return
            got.append(b)
    t = threading.Thread(target=reader)
    t.start()
    sock.sendall(data)
    if half_close:
        sock.shutdown(socket.SHUT_WR)
    t.join(120)
    if t.is_alive():
        raise SystemExit("no end of stream from drx")
    return b"".join(got)


def check(data, back, what):
    a, b = hashlib.sha256(data).hexdigest(), hashlib.sha256(back).hexdigest()
    if a != b:
        raise SystemExit(f"{what}: sent {len(data)} bytes sha256 {a[:16]}, got {len(back)} sha256 {b[:16]}")
    print(f"{what}: {len(data)} bytes intact")


def echo(size):
    data = blob(size, 2)
    s = socket.create_connection((DRX, 7), timeout=60)
    s.settimeout(120)
    check(data, pump(s, data), "kernel->drx echo")
    s.close()


def relay(size):
    lst = socket.socket()
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("192.0.2.1", 5001))
    lst.listen(1)
    lst.settimeout(20)
    ctl = socket.create_connection((DRX, 1999), timeout=20)
    ctl.sendall(b"192.0.2.1 5001\r\n")
    c, _ = lst.accept()
    c.settimeout(120)
    line = ctl.recv(100)
    if b"connected" not in line:
        raise SystemExit(f"relay said {line!r}")
    data = blob(size, 3)
    check(data, pump(c, data), "drx->kernel connect, echo")
    c.close()
    ctl.close()


def refused(port):
    try:
        socket.create_connection((DRX, port), timeout=5)
    except ConnectionRefusedError:
        print("refused as it should be")
        return
    raise SystemExit(f"connection to closed port {port} was not refused")


def kernel_reset():
    import struct
    s = socket.create_connection((DRX, 7), timeout=10)
    s.sendall(b"hello\r\n")
    if s.recv(100) != b"hello\r\n":
        raise SystemExit("no echo before reset")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()                  # sends RST
    print("reset sent")


def wait_reset(port_file):
    """Connect, write our local port to port_file, then wait for drx's RST."""
    s = socket.create_connection((DRX, 7), timeout=10)
    s.settimeout(30)
    with open(port_file, "w") as f:
        f.write(str(s.getsockname()[1]))
    try:
        while s.recv(100):
            pass
    except ConnectionResetError:
        print("drx reset the connection")
        return
    raise SystemExit("connection ended without a reset")


def stall_source(size, stall):
    """Ask drx's source service for size bytes and read none for stall s."""
    s = socket.create_connection((DRX, 19), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    s.settimeout(120)
    s.sendall(f"{size}\r\n".encode())
    time.sleep(stall)
    got = bytearray()
    while True:
        b = s.recv(65536)
        if not b:
            break
        got += b
    pat = bytes((ord("a") + i % 26) for i in range(1024))
    want = (pat * (size // 1024 + 1))[:size]
    if bytes(got) != want:
        raise SystemExit(f"source: got {len(got)} of {size} bytes, content {'ok' if want.startswith(bytes(got)) else 'wrong'}")
    print(f"source after a {stall}s stall: {size} bytes intact")


def many(n):
    socks = []
    for i in range(n):
        socks.append(socket.create_connection((DRX, 7), timeout=20))
    for i, s in enumerate(socks):
        s.sendall(f"line {i}\r\n".encode())
    for i, s in enumerate(socks):
        s.settimeout(20)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            b = s.recv(100)
            if not b:
                break
            got += b
        if got != f"line {i}\r\n".encode():
            raise SystemExit(f"connection {i} echoed {got!r}")
        s.close()
    print(f"{n} concurrent connections echoed and closed")


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    {"echo": lambda: echo(int(args[0])), "relay": lambda: relay(int(args[0])),
     "refused": lambda: refused(int(args[0])), "kernel_reset": kernel_reset,
     "wait_reset": lambda: wait_reset(args[0]),
     "stall_source": lambda: stall_source(int(args[0]), float(args[1])),
     "many": lambda: many(int(args[0]))}[cmd]()
