#!/usr/bin/env bash
# Bulk TCP throughput of drx over a TAP against the Linux kernel, with
# iperf3 kernel-to-kernel over a veth pair as the anchor in the same rounds.
# Needs root and iperf3 (scripts/setup installs it).
#   bench/tcp_bulk.sh [BYTES]        (default 200 MB per transfer)
# Environment:
#   ROUNDS=3          rounds per configuration; each round runs the anchor
#                     and both directions back to back, so that load from
#                     elsewhere on the machine hits them alike
#   MTUS="1500 9000"  configurations: the MTU of the TAP, of drx's
#                     interface and of the veth pair
#   DRX_TAP_OFFLOAD=0 drx without checksum/segmentation offload on the TAP
#   TCP_WINDOW=65535  drx's receive window
#   TCP_JSON=FILE     one JSON line per configuration appended to FILE
#   ANCHOR_WINDOW=48K iperf3 -w of the windowed anchor (about a 64 KB window)
#   PERF=1            profile drx during the first transfer of each direction
#   PERF_OUT=PREFIX   keep those profiles as PREFIX-kd.data and PREFIX-dk.data
#   SYSCALLS=1        after the rounds, one more transfer each way with drx's
#                     system calls counted (perf stat), per MB moved
#   PERF_OPTS="-F 4999 --call-graph dwarf"  perf record options (-F 4999 -g)
# Prints per round MB/s and the ratios to the anchor, then min/median/max of
# the per-round ratios, drx's CPU seconds per GB, and what the 16-bit
# window allows at the measured round-trip time.
set -u
BYTES=${1:-200000000}
DRX_SRC=${DRX_SRC:-$(cd "$(dirname "$0")/.." && pwd)}
DRX_BIN=${DRX_BIN:-$DRX_SRC/build/drx}
export DRX_SRC DRX_BIN
command -v iperf3 >/dev/null || { echo "iperf3 missing: run scripts/setup" >&2; exit 1; }
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin bench
netns_tap "$TAP" 192.0.2.1/24

NS2=$(netns_new bench2) || fail "second namespace"
ip -n "$NS" link add vb0 type veth peer name vb1 netns "$NS2"
ip -n "$NS" addr add 198.51.100.1/24 dev vb0
ip -n "$NS2" addr add 198.51.100.2/24 dev vb1
ip -n "$NS" link set vb0 up
ip -n "$NS2" link set vb1 up

PY=/usr/bin/python3
cat > "$WORK/bulk.py" <<'PY'
import socket, sys, time
mode, host, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
buf = b"x" * 65536
t0 = time.time()
if mode == "send":                 # to a discard service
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
dt = time.time() - t0
print(f"{n / dt / 1e6:.1f}")
PY

iperf() {   # MB/s of one kernel->kernel transfer of BYTES over the veth
    nsx iperf3 -c 198.51.100.2 -n "$BYTES" -J "$@" 2>/dev/null |
        $PY -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8e6))'
}
cpu() { awk '{print $14 + $15}' /proc/"$DRX_PID"/stat; }
tck=$(getconf CLK_TCK)
export DRX_TEST_SERVICES=discard:9,source:19
ip netns exec "$NS2" iperf3 -s -D -B 198.51.100.2 -I "$WORK/iperf.pid" >/dev/null 2>&1
sleep 0.3
[ -f "$WORK/iperf.pid" ] && netns_track "$(cat "$WORK/iperf.pid")"

perfpid=
perf_on() {   # profile (or count the system calls of) drx until perf_off
    command -v perf >/dev/null || return 0
    if [ "${PERF:-0}" = 1 ]; then
        perf record ${PERF_OPTS:--F 4999 -g} -o "$WORK/perf$1.data" -p "$DRX_PID" >/dev/null 2>&1 &
    elif [ "${2:-}" = count ]; then
        perf stat -e 'raw_syscalls:sys_enter,syscalls:sys_enter_*' \
            -x, -o "$WORK/sys$1.txt" -p "$DRX_PID" >/dev/null 2>&1 &
    else
        return 0
    fi
    perfpid=$!
    sleep 0.3   # perf attaches before the transfer starts
}
perf_off() {
    [ -n "$perfpid" ] || return 0
    kill -INT "$perfpid"
    wait "$perfpid" 2>/dev/null
    perfpid=
}
syscalls_per_mb() {   # "<total> per MB (<call> <count>, ...)" from perf stat's CSV, busiest calls first
    awk -F, -v mb="$2" '$3 == "raw_syscalls:sys_enter" {total = $1; next}
        $3 ~ /^syscalls:sys_enter_/ && $1 + 0 > 0 {sub("syscalls:sys_enter_", "", $3); print $1 / mb, $3}
        END {print total / mb, "TOTAL"}' "$1" | sort -rn |
        awk '$2 == "TOTAL" {t = $1; next} {s = s sprintf("%s%s %.0f", n++ ? ", " : "", $2, $1)}
             END {printf "%.0f per MB (%s)\n", t, s}'
}

n=0
for mtu in ${MTUS:-1500 9000}; do
    n=$((n + 1))
    ip -n "$NS" link set "$TAP" mtu "$mtu"
    ip -n "$NS" link set vb0 mtu "$mtu"
    ip -n "$NS2" link set vb1 mtu "$mtu"
    mss=$((mtu - 40))
    drx_start "ip address 192.0.2.2
tcp mss $mss
tcp window ${TCP_WINDOW:-65535}
tcp irtt 100
attach 3c500 $TAP 3 arpa ec0 32 $mtu
ifconfig ec0 netmask ffffff00" "$NS" "root$n"
    retry 15 nsx ping -c 1 -W 1 192.0.2.2 >/dev/null || fail "drx does not answer ping"
    : > "$WORK/rounds"
    for r in $(seq "${ROUNDS:-3}"); do
        kk=$(iperf)
        # The kernel doubles the buffer and advertises part of it: about the
        # 64 KB window drx's 16-bit window field allows.
        kw=$(iperf -w ${ANCHOR_WINDOW:-48K})
        c0=$(cpu)
        [ "$r" = 1 ] && perf_on "$n-kd"
        kd=$(nsx $PY "$WORK/bulk.py" send 192.0.2.2 9 "$BYTES")
        perf_off
        c1=$(cpu)
        [ "$r" = 1 ] && perf_on "$n-dk"
        dk=$(nsx $PY "$WORK/bulk.py" recv 192.0.2.2 19 "$BYTES")
        perf_off
        c2=$(cpu)
        echo "${kk:-0} ${kw:-0} ${kd:-0} ${dk:-0} $((c1 - c0)) $((c2 - c1))" >> "$WORK/rounds"
    done
    $PY - "$tck" "$BYTES" "$WORK/rounds" "$mtu" "${DRX_TAP_OFFLOAD:-1}" "${TCP_WINDOW:-65535}" <<'PY'
import json, os, statistics, sys
tck, n, path, mtu, offload, window = sys.argv[1:7]
tck, n = float(tck), float(n)
rows = [list(map(float, l.split())) for l in open(path) if l.strip()]
gb = n / 1e9
def mmm(xs):
    xs = sorted(xs)
    return xs[0], statistics.median(xs), xs[-1]
print(f"MTU {mtu}, offload {'off' if offload == '0' else 'on'}, drx window {window}")
for r in rows:
    print(f"  round: veth {r[0]:7.1f} (64K window {r[1]:7.1f})  kernel->drx {r[2]:6.1f} "
          f"({r[2] / r[0]:.3f})  drx->kernel {r[3]:6.1f} ({r[3] / r[0]:.3f}) MB/s")
kd = mmm([r[2] / r[0] for r in rows])
dk = mmm([r[3] / r[0] for r in rows])
kw = mmm([r[1] / r[0] for r in rows])
ckd = statistics.median(r[4] for r in rows) / tck / gb
cdk = statistics.median(r[5] for r in rows) / tck / gb
print("  kernel->drx / veth: %.3f/%.3f/%.3f (min/median/max), drx CPU %.2f s/GB" % (*kd, ckd))
print("  drx->kernel / veth: %.3f/%.3f/%.3f, drx CPU %.2f s/GB" % (*dk, cdk))
print("  veth with a 64 KB window (iperf3 -w %s) / veth: %.3f/%.3f/%.3f" % (os.environ.get("ANCHOR_WINDOW", "48K"), *kw))
if os.environ.get("TCP_JSON"):
    with open(os.environ["TCP_JSON"], "a") as f:
        f.write(json.dumps({"bench": "tcp_bulk", "bin": os.environ.get("DRX_BIN"), "mtu": int(mtu),
                            "offload": offload != "0", "window": int(window), "bytes": int(n),
                            "rounds": rows, "kernel_to_drx": kd, "drx_to_kernel": dk,
                            "veth_64k_window": kw, "cpu_s_per_gb": [ckd, cdk]}) + "\n")
PY
    if [ "${SYSCALLS:-0}" = 1 ] && [ "${PERF:-0}" != 1 ]; then
        perf_on "$n-kd" count
        nsx $PY "$WORK/bulk.py" send 192.0.2.2 9 "$BYTES" >/dev/null
        perf_off
        perf_on "$n-dk" count
        nsx $PY "$WORK/bulk.py" recv 192.0.2.2 19 "$BYTES" >/dev/null
        perf_off
        mb=$((BYTES / 1000000))
        [ -f "$WORK/sys$n-kd.txt" ] && echo "  kernel->drx system calls: $(syscalls_per_mb "$WORK/sys$n-kd.txt" $mb)"
        [ -f "$WORK/sys$n-dk.txt" ] && echo "  drx->kernel system calls: $(syscalls_per_mb "$WORK/sys$n-dk.txt" $mb)"
    fi
    drx_cmd "etherstat"
    sleep 0.3
    grep -A1 '^recv ' "$WORK/root$n.log" | tail -1 | awk '{print "  etherstat: recv " $1 ", interrupts " $6 ", nomem " $5}'
    for d in kd dk; do
        f="$WORK/perf$n-$d.data"
        [ -f "$f" ] || continue
        [ -n "${PERF_OUT:-}" ] && cp "$f" "$PERF_OUT-$d.data"
        echo "  profile of drx, $([ $d = kd ] && echo kernel-\>drx || echo drx-\>kernel):"
        perf report -i "$f" --no-children --sort sym --percent-limit 1.5 --stdio -g none 2>/dev/null |
            grep -v '^#' | grep . | head -25
    done
    kill "$DRX_PID" 2>/dev/null
    wait "$DRX_PID" 2>/dev/null
    exec {DRX_IN}>&-
done
