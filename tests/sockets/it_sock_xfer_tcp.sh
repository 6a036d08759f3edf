#!/usr/bin/env bash
# Whole files between two drx nodes over TCP stream sockets: each node on a
# TAP of its own, the two TAPs bridged inside a namespace, the test-only
# "socket xfer" mover on both (the receiver listens, the sender connects),
# a binary file and a text file with sha256 equal at the far end.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin sockx
TAPA="${TAP:0:13}a"
TAPB="${TAP:0:13}b"
BR="${TAP:0:12}br"
nsx ip tuntap add dev "$TAPA" mode tap || fail "TAP $TAPA"
nsx ip tuntap add dev "$TAPB" mode tap || fail "TAP $TAPB"
nsx ip link add "$BR" type bridge || fail "bridge"
for d in "$TAPA" "$TAPB"; do
    nsx ip link set "$d" master "$BR"
    nsx ip link set "$d" up
done
nsx ip addr add 192.0.2.1/24 dev "$BR"
nsx ip link set "$BR" up

mkdir -p "$WORK/fa" "$WORK/fb"
head -c 300000 /dev/urandom > "$WORK/fa/bin.dat"
for i in $(seq 2000); do echo "line $i of the text file"; done > "$WORK/fa/text.txt"

node() {   # node ROOTNAME ADDRESS TAP FILES
    export DRX_TEST_FILES=$4
    drx_start "ip address $2
tcp mss 1460
tcp window 16384
tcp irtt 300
attach 3c500 $3 3 arpa ec0 5 1500 $2
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0" "$NS" "$1"
}
node ra 192.0.2.2 "$TAPA" "$WORK/fa"
A_LOG=$DRX_LOG A_IN=$DRX_IN A_PID=$DRX_PID
node rb 192.0.2.3 "$TAPB" "$WORK/fb"
B_LOG=$DRX_LOG B_IN=$DRX_IN B_PID=$DRX_PID
on() {     # on a|b: later drx_cmd and drx_wait go to that node
    if [ "$1" = a ]; then DRX_LOG=$A_LOG DRX_IN=$A_IN DRX_PID=$A_PID; else DRX_LOG=$B_LOG DRX_IN=$B_IN DRX_PID=$B_PID; fi
}
sleep 1.5

xfer() {   # xfer FILE [ascii]
    local f=$1 mode=${2:-} n
    n=$(stat -c %s "$WORK/fa/$f")
    on b
    drx_cmd "socket xfer recv tcp 2000"
    drx_wait "xfer: waiting" 5 || fail "receiver for $f does not wait"
    on a
    drx_cmd "socket xfer send tcp 192.0.2.3 2000 $f $mode"
    drx_wait "xfer: sent $n bytes" 60 || fail "sender of $f did not finish"
    on b
    drx_wait "xfer: received $n bytes into $f" 60 || fail "$f not received whole"
    [ "$(sha256sum < "$WORK/fa/$f")" = "$(sha256sum < "$WORK/fb/$f")" ] || fail "$f differs after the transfer"
}
xfer bin.dat
xfer text.txt ascii

# Only the pipes of the console are left as sockets.
on a
sleep 1
drx_cmd "socket"
sleep 0.5
grep -Eq "^ *[0-9]+ TCP " "$A_LOG" && fail "a TCP socket is left on the sender"
# A name from the peer cannot leave the directory.
on b
drx_cmd "socket xfer recv tcp 2001"
drx_wait "xfer: waiting" 5 || fail "second receiver"
printf 'put ../escape b\r\nsecret\n' | timeout 5 nsx nc -q 1 192.0.2.3 2001 >/dev/null 2>&1
drx_wait "xfer: bad request" 5 || fail "a name with a path was accepted"
[ -e "$WORK/escape" ] && fail "a file outside the directory was written"
echo PASS
