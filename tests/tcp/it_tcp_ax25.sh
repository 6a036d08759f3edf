#!/usr/bin/env bash
# TCP over IP over AX.25 between two drx nodes: node A (on a TAP, and on a
# KISS pty) relays a connection from the kernel over AX.25 to node B's echo
# service, so the kernel's data crosses TCP/IP/AX.25/KISS both ways.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin tcpax
netns_tap "$TAP" 192.0.2.1/24
command -v socat >/dev/null || netns_skip "no socat"

socat pty,raw,echo=0,link="$WORK/pa" pty,raw,echo=0,link="$WORK/pb" >/dev/null 2>&1 &
netns_track $!
for _ in $(seq 50); do [ -e "$WORK/pa" ] && [ -e "$WORK/pb" ] && break; sleep 0.1; done

export DRX_TEST_SERVICES=echo:7
drx_start "ip address 44.0.0.2
ax25 mycall N0BBB-1
attach asy $WORK/pb 4 ax25 ax0 4096 256 9600
ifconfig ax0 ipaddress 44.0.0.2
arp add 44.0.0.1 ax25 N0AAA-1 ax0
route add 44.0.0.0/24 ax0" "$NS" b
B_LOG=$DRX_LOG

export DRX_TEST_SERVICES=pipe:1999
drx_start "ip address 192.0.2.2
ax25 mycall N0AAA-1
attach 3c500 $TAP 3 arpa ec0 16 1500
ifconfig ec0 netmask ffffff00
attach asy $WORK/pa 4 ax25 ax0 4096 256 9600
ifconfig ax0 ipaddress 44.0.0.1
arp add 44.0.0.2 ax25 N0BBB-1 ax0
route add 44.0.0.0/24 ax0" "$NS" a

retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "node A does not answer ping on $TAP"

nsx timeout 90 /usr/bin/python3 - <<'PY' || { tail -20 "$B_LOG" >&2; fail "TCP over AX.25"; }
import hashlib, socket, threading
data = bytes((i * 7 + 3) % 251 for i in range(30000))
s = socket.create_connection(("192.0.2.2", 1999), timeout=20)
s.settimeout(60)
s.sendall(b"44.0.0.2 7\r\n")
line = s.recv(100)
if b"connected" not in line:
    raise SystemExit(f"relay over AX.25 said {line!r}")
got = []
def reader():
    while True:
        b = s.recv(4096)
        if not b:
            return
        got.append(b)
t = threading.Thread(target=reader); t.start()
s.sendall(data)
s.shutdown(socket.SHUT_WR)
t.join(60)
back = b"".join(got)
if hashlib.sha256(back).digest() != hashlib.sha256(data).digest():
    raise SystemExit(f"sent {len(data)}, got back {len(back)} bytes, content differs")
print(f"{len(data)} bytes through TCP over IP over AX.25 and back")
PY
echo "PASS"
