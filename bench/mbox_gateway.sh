#!/usr/bin/env bash
# The mailbox's telnet gateway relaying a stream between a mailbox user
# over TCP (a Linux client on the TAP) and a Linux server beside it, as a
# ratio to drx's own TCP bulk throughput in the same direction in the same
# run (goal: at least 0.5).  Needs root.
#   bench/mbox_gateway.sh [BYTES]        (default 1 MB)
# Directions: "up" is user -> gateway -> server, against Linux -> drx
# (discard); "down" is server -> gateway -> user, against drx -> Linux
# (source).  Each round measures all four back to back, so the ratios of a
# round share the machine's load; min/median/max are of the per-round
# ratios.  ROUNDS (default 5); a JSON line per direction goes to
# $MBOX_GW_JSON when set.  With PERF=1 and perf installed, drx is
# recorded during the first round's gateway runs and the top of the
# profile printed.
set -u
BYTES=${1:-1000000}
DRX_SRC=${DRX_SRC:-$(cd "$(dirname "$0")/.." && pwd)}
DRX_BIN=${DRX_BIN:-$DRX_SRC/build/drx}
export DRX_SRC DRX_BIN
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/mailbox/mbox_common.sh"
netns_begin mbgwb
netns_tap "$TAP" 192.0.2.1/24

mbox_accounts
export DRX_TEST_SERVICES=discard:9,source:19
drx_start "hostname gwbench
ip address 192.0.2.2
tcp mss 1460
tcp window ${TCP_WINDOW:-65535}
tcp irtt 100
attach 3c500 $TAP 3 arpa ec0 32 1500
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
start telnet"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping"

PY=/usr/bin/python3
cat > "$WORK/gw.py" <<'PY'
import os, socket, sys, threading, time
sys.path.insert(0, os.path.join(os.environ["DRX_SRC"], "tests/mailbox"))
from mbox_client import Client

mode, host, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
# Printable data: no telnet IAC and no escape character on the way.
DATA = (b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-+" * 1024)

def chunks(total):
    left = total
    while left > 0:
        k = min(left, len(DATA))
        yield DATA[:k]
        left -= k

def serve_sink(c):     # takes n bytes, then says so
    got = 0
    while got < n:
        b = c.recv(1 << 20)
        if not b:
            return
        got += len(b)
    c.sendall(b"sink done\r\n")
    while c.recv(65536):
        pass

def serve_source(c):   # sends n bytes and closes
    for d in chunks(n):
        c.sendall(d)
    c.shutdown(socket.SHUT_WR)
    while c.recv(65536):
        pass

def listen(port, fn):
    l = socket.socket()
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((host, port))
    l.listen(8)
    while True:
        c, _ = l.accept()
        threading.Thread(target=lambda: (fn(c), c.close()), daemon=True).start()

if mode == "servers":
    threading.Thread(target=listen, args=(5001, serve_sink), daemon=True).start()
    listen(5002, serve_source)

def login(node):
    c = Client(node, 23, timeout=30)
    c.login("fred", "secret")
    c.prompt()
    return c

if mode in ("gw-up", "gw-down"):
    server = sys.argv[4]
    c = login(host)
    c.send("t %s %d" % (server, 5001 if mode == "gw-up" else 5002))
    c.expect(r"\*\*\* connected to [^\r\n]*\r\n", 30)
    t0 = time.time()
    if mode == "gw-up":
        for d in chunks(n):
            c.sock.sendall(d)
        c.expect(r"sink done", 120)
        t1 = time.time()
        c.send("\x14", eol=b"")
    else:
        # Counted raw: the data holds no telnet commands, and a Python
        # filter byte by byte would be the bottleneck.
        got = len(c.buf)   # what came with the connected line
        c.buf = b""
        c.sock.settimeout(10)
        while got < n:
            try:
                b = c.sock.recv(1 << 20)
            except socket.timeout:
                sys.exit("stalled at %d of %d" % (got, n))
            if not b:
                break
            if got + len(b) > n:   # the end of the stream and what follows it
                c.buf = c._filter(b[n - got:])
                b = b[:n - got]
            got += len(b)
        t1 = time.time()
        if got < n:
            sys.exit("short: %d of %d" % (got, n))
    c.prompt(30)
    c.send("bye")
    c.close()
    print(f"{n / (t1 - t0) / 1e6:.2f}")
elif mode == "send":             # to drx's discard service
    s = socket.create_connection((host, 9))
    t0 = time.time()
    for d in chunks(n):
        s.sendall(d)
    s.shutdown(socket.SHUT_WR)
    while s.recv(1000):
        pass
    print(f"{n / (time.time() - t0) / 1e6:.2f}")
elif mode == "recv":             # from drx's source service
    s = socket.create_connection((host, 19))
    t0 = time.time()
    s.sendall(f"{n}\r\n".encode())
    got = 0
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        got += len(b)
    assert got == n, got
    print(f"{n / (time.time() - t0) / 1e6:.2f}")
PY

nsx $PY "$WORK/gw.py" servers 192.0.2.1 "$BYTES" &
netns_track $!
retry 10 nsx bash -c 'exec 3<>/dev/tcp/192.0.2.1/5001' || fail "test servers did not start"

cpu() { awk '{print $14 + $15}' /proc/"$DRX_PID"/stat; }
tck=$(getconf CLK_TCK)
ROUNDS=${ROUNDS:-5}
res=()
for r in $(seq "$ROUNDS"); do
    c0=$(cpu)
    kd=$(nsx $PY "$WORK/gw.py" send 192.0.2.2 "$BYTES") || fail "Linux -> drx"
    c1=$(cpu)
    if [ "$r" = 1 ] && [ "${PERF:-0}" = 1 ] && command -v perf >/dev/null; then
        perf record -g -o "$WORK/perf.data" -p "$DRX_PID" >/dev/null 2>&1 &
        perfpid=$!
        sleep 0.3
    fi
    up=$(nsx $PY "$WORK/gw.py" gw-up 192.0.2.2 "$BYTES" 192.0.2.1) || fail "gateway up"
    c2=$(cpu)
    down=$(nsx $PY "$WORK/gw.py" gw-down 192.0.2.2 "$BYTES" 192.0.2.1) || fail "gateway down"
    c3=$(cpu)
    if [ -n "${perfpid:-}" ]; then kill -INT "$perfpid"; wait "$perfpid" 2>/dev/null; perfpid=; fi
    c3b=$(cpu)
    dk=$(nsx $PY "$WORK/gw.py" recv 192.0.2.2 "$BYTES") || fail "drx -> Linux"
    c4=$(cpu)
    res+=("$kd $up $dk $down $((c1 - c0)) $((c2 - c1)) $((c4 - c3b)) $((c3 - c2))")
done

printf '%s\n' "${res[@]}" > "$WORK/rounds"
$PY - "$BYTES" "$WORK/rounds" "$tck" <<'PY'
import json, os, statistics, sys
n, tck = int(sys.argv[1]), float(sys.argv[3])
rows = [list(map(float, l.split())) for l in open(sys.argv[2]) if l.strip()]
print(f"{n} bytes through the mailbox's telnet gateway, {len(rows)} rounds (MB/s)")
up, down = [], []
for i, (kd, gu, dk, gd, *_) in enumerate(rows, 1):
    up.append(gu / kd)
    down.append(gd / dk)
    print(f"  round {i}: up: gateway {gu:7.2f}  drx TCP {kd:7.2f}  ratio {up[-1]:.3f}   "
          f"down: gateway {gd:7.2f}  drx TCP {dk:7.2f}  ratio {down[-1]:.3f}")
def mmm(v): return f"{min(v):.3f}/{statistics.median(v):.3f}/{max(v):.3f}"
# drx's CPU seconds per GB moved, over all rounds (the login and the
# connect included in the gateway's): the cost per byte, which the machine's
# load disturbs less than the time.  Clock ticks are coarse: use a few MB.
cpu = [sum(r[i] for r in rows) / tck / (n * len(rows) / 1e9) for i in range(4, 8)]
print(f"drx CPU s/GB: Linux->drx {cpu[0]:.2f}  gateway up {cpu[1]:.2f}  drx->Linux {cpu[2]:.2f}  gateway down {cpu[3]:.2f}")
print(f"ratio min/median/max: up (user -> server) {mmm(up)}, down (server -> user) {mmm(down)}  (goal >= 0.5)")
if os.environ.get("MBOX_GW_JSON"):
    with open(os.environ["MBOX_GW_JSON"], "a") as f:
        for name, v, col in (("up", up, (0, 1)), ("down", down, (2, 3))):
            f.write(json.dumps({"bench": "mbox_gateway", "direction": name, "bytes": n, "ratios": v,
                                "gateway_mb_s": [r[col[1]] for r in rows],
                                "tcp_mb_s": [r[col[0]] for r in rows]}) + "\n")
PY
if [ -f "$WORK/perf.data" ]; then
    perf report -i "$WORK/perf.data" --no-children --percent-limit 1 --stdio -g none --sort dso,sym 2>/dev/null | grep -v "^#" | grep -v "^$" | head -40
fi
