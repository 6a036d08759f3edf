#!/usr/bin/env bash
# Ping flood from the kernel to drx on a TAP, against the same flood answered
# by a minimal TAP reflector (the limit of the device), in the same run.
# Prints packets per second of both, their ratio, and drx's CPU time per
# packet.  Needs root (network namespaces).  Usage: bench/ping_flood.sh [COUNT]
set -u
COUNT=${1:-20000}
DRX_SRC=${DRX_SRC:-$(cd "$(dirname "$0")/.." && pwd)}
DRX_BIN=${DRX_BIN:-$DRX_SRC/build/drx}
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin pflood

refl="$WORK/tap_reflector"
c++ -O2 -o "$refl" "$DRX_SRC/bench/tap_reflector.cpp" || fail "cannot build the reflector"

flood() {   # flood ADDRESS -> seconds taken for COUNT echoes
    local t0 t1 out
    t0=$(date +%s.%N)
    out=$(nsx ping -f -q -c "$COUNT" -W 1 "$1" 2>&1)
    t1=$(date +%s.%N)
    echo "$out" | grep -q " $COUNT received" || echo "  warning: $(echo "$out" | grep received)" >&2
    awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}

# The reflector on its own TAP and address.
netns_tap "${TAP:0:13}r" 198.51.100.1/24
nsx "$refl" "${TAP:0:13}r" &
netns_track $!
nsx ip neigh add 198.51.100.2 lladdr 02:00:00:00:00:02 dev "${TAP:0:13}r"
sleep 0.5

# drx on another.
netns_tap "$TAP" 192.0.2.1/24
drx_start "ip address 192.0.2.2
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer"

ticks() { awk '{print $14 + $15}' "/proc/$DRX_PID/stat"; }
hz=$(getconf CLK_TCK)

t_refl=$(flood 198.51.100.2)
c0=$(ticks)
t_drx=$(flood 192.0.2.2)
c1=$(ticks)

awk -v n="$COUNT" -v tr="$t_refl" -v td="$t_drx" -v c0="$c0" -v c1="$c1" -v hz="$hz" 'BEGIN {
    printf "reflector: %d echoes in %.2f s = %.0f/s\n", n, tr, n / tr
    printf "drx:       %d echoes in %.2f s = %.0f/s\n", n, td, n / td
    printf "ratio drx/reflector (rate): %.2f\n", tr / td
    printf "drx CPU per echo: %.1f us\n", (c1 - c0) * 1000000 / hz / n
}'
