#!/usr/bin/env bash
# Name lookups per second: COUNT distinct names through dnsmasq on the
# kernel's side of a TAP, resolved by drx (each lookup in a process of its
# own, all at once) and by Python's socket.getaddrinfo pointed at the same
# server through a resolv.conf of its own, in the same run.  Prints both
# rates and their ratio.  Needs root.  Usage: bench/domain_lookups.sh [COUNT]
set -u
COUNT=${1:-1000}
DRX_SRC=${DRX_SRC:-$(cd "$(dirname "$0")/.." && pwd)}
DRX_BIN=${DRX_BIN:-$DRX_SRC/build/drx}
DRX_BUILD=${DRX_BUILD:-$DRX_SRC/build}
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/domain/dnsmasq_common.sh"
netns_begin dbench
netns_tap "$TAP" $KERNEL/24
# A burst of 1000 replies must not overflow the queue towards drx.
nsx ip link set "$TAP" txqueuelen 10000

/usr/bin/python3 - "$WORK/bench.hosts" "$COUNT" <<'EOF'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(int(sys.argv[2])):
        f.write("10.%d.%d.%d h%d.bench.test\n" % (i >> 16, (i >> 8) & 255, i & 255, i))
EOF
# No query log here: dnsmasq would spend its time writing it.
DNS_QUIET=1 dnsmasq_start "addn-hosts=$WORK/bench.hosts
local=/bench.test/"
export DRX_TEST_DOMAIN=1
drx_start "$(drx_net)
domain addserver $KERNEL 5"
retry 15 nsx ping -c 1 -W 1 $DRXADDR >/dev/null || fail "drx does not answer ping"
drx_ask "domain test a h0.bench.test." "lookup h0.bench.test. a 10\.0\.0\.0"
# Once with a process per name, once with 50 processes taking the names in
# turn (the cost of creating 1000 processes left out).
drx_bench() {   # drx_bench PROCESSES -> milliseconds
    drx_cmd "domain cache dump"
    drx_ask "domain test bench $COUNT h%d.bench.test. $1" "bench $COUNT lookups [0-9]+ resolved [0-9]+ ms" 120
    local line resolved
    line=$(grep -Eo "bench $COUNT lookups [0-9]+ resolved [0-9]+ ms" "$DRX_LOG" | tail -1)
    resolved=$(echo "$line" | awk '{print $4}')
    [ "$resolved" -eq "$COUNT" ] || echo "  warning: drx resolved $resolved of $COUNT" >&2
    echo "$line" | awk '{print $6}'
}
drx_all=$(drx_bench "$COUNT")
drx_50=$(drx_bench 50)
drx_ask "domain list" "^192" 5
grep -A1 "^Server address" "$DRX_LOG" | tail -1 | awk '{print "  server: " $5 " queries, " $6 " responses, " $7 " timeouts"}'

printf 'nameserver %s\noptions attempts:1 timeout:2\n' $KERNEL > "$WORK/resolv.conf"
py_ms=$(nsx unshare -m sh -c "mount --bind '$WORK/resolv.conf' /etc/resolv.conf && /usr/bin/python3 -c '
import socket, sys, time
n = int(sys.argv[1])
t0 = time.perf_counter()
ok = 0
for i in range(n):
    try:
        socket.getaddrinfo(\"h%d.bench.test.\" % i, None, socket.AF_INET, socket.SOCK_DGRAM)
        ok += 1
    except socket.gaierror:
        pass
ms = (time.perf_counter() - t0) * 1000
if ok != n:
    print(\"  warning: getaddrinfo resolved %d of %d\" % (ok, n), file=sys.stderr)
print(int(ms))
' $COUNT")
awk -v n="$COUNT" -v d="$drx_all" -v f="$drx_50" -v p="$py_ms" 'BEGIN {
    if (d < 1) d = 1; if (f < 1) f = 1; if (p < 1) p = 1
    printf "drx, a process per name:  %d lookups in %d ms, %.0f lookups/s\n", n, d, n * 1000 / d
    printf "drx, 50 processes:        %d lookups in %d ms, %.0f lookups/s\n", n, f, n * 1000 / f
    printf "getaddrinfo (sequential): %d lookups in %d ms, %.0f lookups/s\n", n, p, n * 1000 / p
    printf "ratio drx/getaddrinfo: %.2f (a process per name), %.2f (50 processes)\n", p / d, p / f
}'
