#!/usr/bin/env bash
# Bulk TCP throughput of drx over a TAP against the Linux kernel, compared
# with kernel-to-kernel over a veth pair in the same run.  Needs root.
#   bench/tcp_bulk.sh [BYTES]        (default 200 MB)
# Prints MB/s for kernel->kernel, kernel->drx, drx->kernel, the ratios, and
# drx's CPU seconds per GB (from /proc/<pid>/stat).  With PERF=1 and
# linux-perf installed, records drx during the kernel->drx run and prints
# the top of the profile.
set -u
BYTES=${1:-200000000}
DRX_SRC=${DRX_SRC:-$(cd "$(dirname "$0")/.." && pwd)}
DRX_BIN=${DRX_BIN:-$DRX_SRC/build/drx}
export DRX_SRC DRX_BIN
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin bench
netns_tap "$TAP" 192.0.2.1/24

# kernel <-> kernel over a veth pair, inside the same namespace pair.
NS2=$(netns_new bench2) || fail "second namespace"
ip -n "$NS" link add vb0 type veth peer name vb1 netns "$NS2"
ip -n "$NS" addr add 198.51.100.1/24 dev vb0
ip -n "$NS2" addr add 198.51.100.2/24 dev vb1
ip -n "$NS" link set vb0 up
ip -n "$NS2" link set vb1 up

export DRX_TEST_SERVICES=discard:9,source:19
drx_start "ip address 192.0.2.2
tcp mss 1460
tcp window ${TCP_WINDOW:-65535}
tcp irtt 100
attach 3c500 $TAP 3 arpa ec0 32 1500
ifconfig ec0 netmask ffffff00"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping"

PY=/usr/bin/python3
cat > "$WORK/bulk.py" <<'PY'
import socket, sys, time
mode, host, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
buf = b"x" * 65536
t0 = time.time()
if mode == "send":                 # to a discard service; it reports the count
    s = socket.create_connection((host, port))
    left = n
    while left > 0:
        k = s.send(buf[:min(left, len(buf))])
        left -= k
    s.shutdown(socket.SHUT_WR)
    while s.recv(1000):
        pass
elif mode == "recv":               # from a source service
    s = socket.create_connection((host, port))
    s.sendall(f"{n}\r\n".encode())
    got = 0
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        got += len(b)
    assert got == n, got
elif mode == "sink":               # kernel listener for the veth baseline
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((host, port)); l.listen(1)
    c, _ = l.accept()
    while c.recv(1 << 20):
        pass
    sys.exit(0)
dt = time.time() - t0
print(f"{n / dt / 1e6:.1f}")
PY

cpu() { awk '{print $14 + $15}' /proc/"$DRX_PID"/stat; }
tck=$(getconf CLK_TCK)

# Rounds interleave the three measurements, so that load from elsewhere on
# the machine hits them alike; medians are reported.
ROUNDS=${ROUNDS:-3}
res=()
for r in $(seq "$ROUNDS"); do
    ip netns exec "$NS2" $PY "$WORK/bulk.py" sink 198.51.100.2 5001 0 &
    sinkpid=$!
    netns_track $sinkpid
    sleep 0.3
    kk=$(nsx $PY "$WORK/bulk.py" send 198.51.100.2 5001 "$BYTES")
    wait $sinkpid
    c0=$(cpu)
    if [ "$r" = 1 ] && [ "${PERF:-0}" = 1 ] && command -v perf >/dev/null; then
        perf record -g -o "$WORK/perf.data" -p "$DRX_PID" >/dev/null 2>&1 &
        perfpid=$!
    fi
    kd=$(nsx $PY "$WORK/bulk.py" send 192.0.2.2 9 "$BYTES")
    if [ -n "${perfpid:-}" ]; then kill -INT "$perfpid"; wait "$perfpid" 2>/dev/null; perfpid=; fi
    c1=$(cpu)
    dk=$(nsx $PY "$WORK/bulk.py" recv 192.0.2.2 19 "$BYTES")
    c2=$(cpu)
    res+=("$kk $kd $dk $((c1 - c0)) $((c2 - c1))")
done

printf '%s\n' "${res[@]}" > "$WORK/rounds"
$PY - "$tck" "$BYTES" "$WORK/rounds" <<'PY'
import statistics, sys
tck, n = float(sys.argv[1]), float(sys.argv[2])
rows = [list(map(float, l.split())) for l in open(sys.argv[3]) if l.strip()]
med = [statistics.median(r[i] for r in rows) for i in range(5)]
kk, kd, dk, ckd, cdk = med
gb = n / 1e9
for r in rows:
    print(f"  round: veth {r[0]:7.1f}  kernel->drx {r[1]:6.1f}  drx->kernel {r[2]:6.1f} MB/s")
print(f"kernel->kernel (veth): {kk:8.1f} MB/s (median of {len(rows)})")
print(f"kernel->drx    (TAP):  {kd:8.1f} MB/s  ratio {kd / kk:.3f}  drx CPU {ckd / tck / gb:.2f} s/GB")
print(f"drx->kernel    (TAP):  {dk:8.1f} MB/s  ratio {dk / kk:.3f}  drx CPU {cdk / tck / gb:.2f} s/GB")
PY
if [ -f "$WORK/perf.data" ]; then
    perf report -i "$WORK/perf.data" --no-children --percent-limit 2 --stdio 2>/dev/null | grep -v '^#' | head -40
fi
