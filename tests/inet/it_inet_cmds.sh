#!/usr/bin/env bash
# The console commands of the internet layer as an operator types them:
# route metrics and listing, refusals, ip and icmp settings, arp entries
# made by hand, udp status.  No network is touched (loopback only).
set -u
[ -x "${DRX_BIN:-}" ] || { echo "SKIP: DRX_BIN not built"; exit 0; }
WORK=$(mktemp -d "/tmp/drx-inetcmds-$$.XXXX")
DRX_PID=
cleanup() {
    [ -n "$DRX_PID" ] && kill "$DRX_PID" 2>/dev/null && wait "$DRX_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
root="$WORK/root"
mkdir -p "$root/spool" "$root/logs"
: > "$root/onexit.drx"
cat > "$root/autoexec.drx" <<'CMDS'
ip address 192.0.2.2
route add 10.0.0.0/8 loopback direct
route add 172.16.0.0/24 loopback direct
route add 172.16.9.0/31 loopback direct
route add 172.16.9.9 loopback direct
route addprivate 44/8 loopback 127.0.0.2 7
route add default loopback 127.0.0.3
route add 127.0.0.1 loopback
route lookup 172.16.0.77
route lookup 8.8.8.8
route
route drop default
route lookup 8.8.8.8
ip ttl 64
ip ttl
ip rtimer
icmp trace 5
icmp trace 2
icmp trace
arp add 192.0.2.9 ether 02:00:00:00:00:09 loopback
arp publish 192.0.2.10 ether 02:00:00:00:00:0a loopback
arp add 192.0.2.11 netrom 1
arp add 192.0.2.13 arcnet 1 loopback
arp add 192.0.2.12 bogus 1 loopback
arp flush
arp
udp status
ip status
CMDS
mkfifo "$WORK/in"
exec {IN}<>"$WORK/in"
"$DRX_BIN" -n -d "$root" < "$WORK/in" > "$WORK/out" 2>&1 &
DRX_PID=$!
for _ in $(seq 100); do grep -q "ipFragCreates" "$WORK/out" 2>/dev/null && break; sleep 0.1; done
out="$WORK/out"
status=0
want() { grep -Eq -- "$1" "$out" || { echo "FAIL: missing /$1/"; status=1; }; }
wantnot() { grep -Eq -- "$1" "$out" && { echo "FAIL: unexpected /$1/"; status=1; }; }

want "^10\.0\.0\.0 +8 +loopback +9 "          # direct metric for /8
want "^172\.16\.0\.0 +24 +loopback +4 "       # /24
want "^172\.16\.9\.0 +31 +loopback +2 "       # /31
want "^172\.16\.9\.9 +32 +loopback +1 "       # /32
want "^44\.0\.0\.0 +8 +loopback +127\.0\.0\.2 +7 +P man"
want "^default +0 +loopback +127\.0\.0\.3 "
want "Can't add route"
want "Host 8\.8\.8\.8 \(8\.8\.8\.8\) unreachable"
want "Destination +Len Interface Gateway +Metric P Timer +Use"
want "Trace modes are: 0\|1\|2"
want "ICMP Tracing is 2"
want "Attach device first"
want "Usage: arp add <hostid> ether\|ax25\|netrom\|arcnet\|mac <hardware addr> <iface>"
want "No such interface netrom"                 # NET/ROM names its own interface
want "^192\.0\.2\.9 +10 Mb Ethernet +0 +02:00:00:00:00:09 +loopba $"   # six letters of the name
want "^192\.0\.2\.10 +10 Mb Ethernet +0 +02:00:00:00:00:0a +loopba \(published\)"
want "&UCB Rcv-Q  Local socket"
want "\( 1\)udpInDatagrams +0     \( 2\)udpNoPorts"
want "\( 1\)ipForwarding +1     \( 2\)ipDefaultTTL +64"
want "\(13\)ipReasmTimeout +30"
# The full listing is sorted by its key, the address bytes; the default
# route comes last.
lines=$(awk '/^10\.0\.0\.0 /,/^default/' "$out" | awk '{print $1}' | tr '\n' ' ')
[ "$lines" = "10.0.0.0 44.0.0.0 172.16.0.0 172.16.9.0 172.16.9.9 default " ] || { echo "FAIL: route order: $lines"; status=1; }
if [ $status -ne 0 ]; then
    echo "---- output ----"
    cat "$out"
    exit 1
fi
echo PASS
