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
#   PERF=1            profile drx (not the base) during the first transfer of each direction
#   PERF_OUT=PREFIX   keep those profiles as PREFIX-kd.data and PREFIX-dk.data
#   SYSCALLS=1        after the rounds, one more transfer each way with drx's
#                     system calls counted (perf stat), per MB moved
#   PERF_OPTS="-F 4999 --call-graph dwarf"  perf record options (-F 4999 -g)
#   DRX_BASE=BINARY   a second drx (a build of main, say) on a TAP of its own,
#                     measured in the same rounds against the same anchor
# Prints per round MB/s and the ratios to the anchor, then min/median/max of
# the per-round ratios, drx's CPU seconds per GB, and the anchor held to a
# 64 KB window (what the 16-bit window of drx's TCP allows the kernel too).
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
cpu() { awk '{print $14 + $15}' /proc/"$DRX_PID"/stat; }   # of the drx in DRX_PID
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

# The drx under test, and with DRX_BASE a second build on a TAP of its own,
# measured in the same rounds (turn about, so that neither always goes first).
BINS=("$DRX_BIN")
[ -n "${DRX_BASE:-}" ] && BINS+=("$DRX_BASE")
TAPS=("$TAP" "u${TAP:1}")
NETS=(192.0.2 198.18.0)
[ -n "${DRX_BASE:-}" ] && netns_tap "${TAPS[1]}" "${NETS[1]}.1/24"

transfer() {   # transfer K send|recv: MB/s of one transfer with drx number K
    local k=$1 port=9
    [ "$2" = recv ] && port=19
    nsx $PY "$WORK/bulk.py" "$2" "${NETS[$k]}.2" $port "$BYTES"
}

n=0
for mtu in ${MTUS:-1500 9000}; do
    n=$((n + 1))
    ip -n "$NS" link set vb0 mtu "$mtu"
    ip -n "$NS2" link set vb1 mtu "$mtu"
    mss=$((mtu - 40))
    PIDS=() INS=() LOGS=()
    for k in "${!BINS[@]}"; do
        ip -n "$NS" link set "${TAPS[$k]}" mtu "$mtu"
        NETNS_DRX_BIN=${BINS[$k]}
        drx_start "ip address ${NETS[$k]}.2
tcp mss $mss
tcp window ${TCP_WINDOW:-65535}
tcp irtt 100
attach 3c500 ${TAPS[$k]} 3 arpa ec0 32 $mtu
ifconfig ec0 netmask ffffff00" "$NS" "root$n-$k"
        PIDS[$k]=$DRX_PID INS[$k]=$DRX_IN LOGS[$k]=$DRX_LOG
        retry 15 nsx ping -c 1 -W 1 "${NETS[$k]}.2" >/dev/null || fail "drx ${BINS[$k]} does not answer ping"
    done
    DRX_PID=${PIDS[0]}
    : > "$WORK/rounds"
    for r in $(seq "${ROUNDS:-3}"); do
        kk=$(iperf)
        # The kernel doubles the buffer and advertises part of it: about the
        # 64 KB window drx's 16-bit window field allows.
        kw=$(iperf -w ${ANCHOR_WINDOW:-48K})
        order=("${!BINS[@]}")
        [ $((r % 2)) = 0 ] && [ ${#BINS[@]} = 2 ] && order=(1 0)
        declare -A res=()
        for k in "${order[@]}"; do
            DRX_PID=${PIDS[$k]}
            c0=$(cpu)
            [ "$r" = 1 ] && [ "$k" = 0 ] && perf_on "$n-kd"
            res[$k,kd]=$(transfer "$k" send)
            perf_off
            c1=$(cpu)
            [ "$r" = 1 ] && [ "$k" = 0 ] && perf_on "$n-dk"
            res[$k,dk]=$(transfer "$k" recv)
            perf_off
            c2=$(cpu)
            res[$k,ckd]=$((c1 - c0)) res[$k,cdk]=$((c2 - c1))
        done
        line="${kk:-0} ${kw:-0}"
        for k in "${!BINS[@]}"; do
            line="$line ${res[$k,kd]:-0} ${res[$k,dk]:-0} ${res[$k,ckd]} ${res[$k,cdk]}"
        done
        echo "$line" >> "$WORK/rounds"
        unset res
    done
    DRX_PID=${PIDS[0]}
    $PY - "$tck" "$BYTES" "$WORK/rounds" "$mtu" "${DRX_TAP_OFFLOAD:-1}" "${TCP_WINDOW:-65535}" "${BINS[@]}" <<'PY'
import json, os, statistics, sys
tck, n, path, mtu, offload, window = sys.argv[1:7]
bins = sys.argv[7:]
tck, n = float(tck), float(n)
rows = [list(map(float, l.split())) for l in open(path) if l.strip()]
gb = n / 1e9
def mmm(xs):
    xs = sorted(xs)
    return xs[0], statistics.median(xs), xs[-1]
names = ["drx", "base"][:len(bins)]
print(f"MTU {mtu}, offload {'off' if offload == '0' else 'on'}, drx window {window}")
for name, b in zip(names, bins):
    print(f"  {name}: {b}")
for r in rows:
    s = f"  round: veth {r[0]:7.1f} (64K window {r[1]:7.1f})"
    for k, name in enumerate(names):
        kd, dk = r[2 + 4 * k], r[3 + 4 * k]
        s += f"  {name} k->d {kd:6.1f} ({kd / r[0]:.3f}) d->k {dk:6.1f} ({dk / r[0]:.3f})"
    print(s + " MB/s")
result = {}
for k, name in enumerate(names):
    kd = mmm([r[2 + 4 * k] / r[0] for r in rows])
    dk = mmm([r[3 + 4 * k] / r[0] for r in rows])
    ckd = statistics.median(r[4 + 4 * k] for r in rows) / tck / gb
    cdk = statistics.median(r[5 + 4 * k] for r in rows) / tck / gb
    print("  %-4s kernel->drx / veth: %.3f/%.3f/%.3f (min/median/max), drx CPU %.2f s/GB" % (name, *kd, ckd))
    print("  %-4s drx->kernel / veth: %.3f/%.3f/%.3f, drx CPU %.2f s/GB" % (name, *dk, cdk))
    result[name] = {"bin": bins[k], "kernel_to_drx": kd, "drx_to_kernel": dk, "cpu_s_per_gb": [ckd, cdk]}
kw = mmm([r[1] / r[0] for r in rows])
print("  veth with a 64 KB window (iperf3 -w %s) / veth: %.3f/%.3f/%.3f" % (os.environ.get("ANCHOR_WINDOW", "48K"), *kw))
if os.environ.get("TCP_JSON"):
    with open(os.environ["TCP_JSON"], "a") as f:
        line = {"bench": "tcp_bulk", "mtu": int(mtu), "offload": offload != "0", "window": int(window),
                "bytes": int(n), "rounds": rows, "veth_64k_window": kw}
        line.update(result["drx"])
        if "base" in result:
            line["base"] = result["base"]
        f.write(json.dumps(line) + "\n")
PY
    if [ "${SYSCALLS:-0}" = 1 ] && [ "${PERF:-0}" != 1 ]; then
        for k in "${!BINS[@]}"; do
            DRX_PID=${PIDS[$k]}
            perf_on "$n-$k-kd" count
            transfer "$k" send >/dev/null
            perf_off
            perf_on "$n-$k-dk" count
            transfer "$k" recv >/dev/null
            perf_off
            mb=$((BYTES / 1000000))
            name=drx; [ "$k" = 1 ] && name=base
            [ -f "$WORK/sys$n-$k-kd.txt" ] && echo "  $name kernel->drx system calls: $(syscalls_per_mb "$WORK/sys$n-$k-kd.txt" $mb)"
            [ -f "$WORK/sys$n-$k-dk.txt" ] && echo "  $name drx->kernel system calls: $(syscalls_per_mb "$WORK/sys$n-$k-dk.txt" $mb)"
        done
    fi
    for k in "${!BINS[@]}"; do
        printf 'etherstat\n' >&"${INS[$k]}"
        sleep 0.3
        grep -A1 '^recv ' "${LOGS[$k]}" | tail -1 | awk -v b="${BINS[$k]##*/}" '{print "  etherstat " b ": recv " $1 ", interrupts " $6 ", nomem " $5}'
    done
    for d in kd dk; do
        f="$WORK/perf$n-$d.data"
        [ -f "$f" ] || continue
        [ -n "${PERF_OUT:-}" ] && cp "$f" "$PERF_OUT-$d.data"
        echo "  profile of drx, $([ $d = kd ] && echo kernel-\>drx || echo drx-\>kernel):"
        perf report -i "$f" --no-children --sort sym --percent-limit 1.5 --stdio -g none 2>/dev/null |
            grep -v '^#' | grep . | head -25
    done
    for k in "${!BINS[@]}"; do
        kill "${PIDS[$k]}" 2>/dev/null
        wait "${PIDS[$k]}" 2>/dev/null
        eval "exec ${INS[$k]}>&-"
    done
done
