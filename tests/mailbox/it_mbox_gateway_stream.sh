#!/usr/bin/env bash
# A stream through the mailbox's telnet gateway arrives whole and in order
# both ways: 300 KB of arbitrary bytes (control characters, CR, LF and NUL
# included) from a Linux server to a user who stops reading for a moment,
# and from the user to a Linux server, each compared byte for byte.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/mailbox/mbox_common.sh"
netns_begin mbgws
netns_tap "$TAP" 192.0.2.1/24
# A full-size window and enough frame buffers let the server's data pile
# up at the node while the user is not reading.
mbox_accounts
drx_start "hostname drxtest
ip address 192.0.2.2
tcp mss 1460
tcp window 65535
attach 3c500 $TAP 3 arpa ec0 32 1500
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
start telnet"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping"

cat > "$WORK/stream.py" <<'PY'
import hashlib, os, random, socket, sys, threading, time
sys.path.insert(0, os.path.join(os.environ["DRX_SRC"], "tests/mailbox"))
from mbox_client import Client

N = 300000
rng = random.Random(16)
# Every byte but the telnet IAC and the escape character (CTRL-T).
alphabet = bytes(b for b in range(256) if b not in (0xFF, 0x14))
DATA = bytes(rng.choice(alphabet) for _ in range(N))

def serve(port, fn):
    l = socket.socket()
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("192.0.2.1", port))
    l.listen(1)
    c, _ = l.accept()
    fn(c)
    c.close()

def source(c):
    for i in range(0, N, 65536):
        c.sendall(DATA[i:i + 65536])
    c.shutdown(socket.SHUT_WR)
    while c.recv(65536):
        pass

def sink(c):
    got = b""
    while len(got) < N:
        b = c.recv(65536)
        if not b:
            break
        got += b
    c.sendall(b"sink: %s\r\n" % (b"same" if got == DATA else b"differs at %d of %d" % (
        next((i for i in range(min(len(got), N)) if got[i] != DATA[i]), min(len(got), N)), len(got))))
    while c.recv(65536):
        pass

for port, fn in ((5001, sink), (5002, source)):
    threading.Thread(target=serve, args=(port, fn), daemon=True).start()
time.sleep(0.3)

c = Client("192.0.2.2", 23, timeout=30)
c.login("fred", "secret")
c.prompt()
ok = True
c.send("t 192.0.2.1 5002")
c.expect(r"\*\*\* connected to 192\.0\.2\.1\r\n", 20)
# The user reads nothing for a moment: the gateway's send to the user
# waits, and the server's data piles up at the node meanwhile.
time.sleep(1.5)
# Raw reads: the data holds no telnet commands to take out.
got = bytearray(c.buf)
c.sock.settimeout(30)
end = b"\r\n*** reconnected to DRXTEST"
while end not in got:
    b = c.sock.recv(1 << 20)
    if not b:
        break
    got += b
down = bytes(got[:got.find(end)])
if down != DATA:
    ok = False
    print("FAIL: server -> user: %d bytes of %d, first difference at %d" % (len(down), N, next(
        (i for i in range(min(len(down), N)) if down[i] != DATA[i]), min(len(down), N))))
c.buf = c._filter(bytes(got[got.find(end):]))
c.prompt(20)
c.send("t 192.0.2.1 5001")
c.expect(r"\*\*\* connected to 192\.0\.2\.1\r\n", 20)
c.sock.sendall(DATA)
m = c.expect(r"sink: ([^\r]*)\r\n", 60)
if m.group(1) != b"same":
    ok = False
    print("FAIL: user -> server:", m.group(1).decode())
c.send("\x14", eol=b"")
c.prompt(20)
c.send("bye")
c.close()
sys.exit(0 if ok else 1)
PY
nsx timeout 120 /usr/bin/python3 "$WORK/stream.py" || fail "stream through the gateway"
echo PASS
