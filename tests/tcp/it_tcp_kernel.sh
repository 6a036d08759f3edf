#!/usr/bin/env bash
# drx's TCP against the Linux kernel over a TAP: 10 MB each way through an
# echo service with half-close and a sha256 check, an active open from drx
# to a kernel listener, a closed port refused, resets from either side, and
# what drx put on the wire checked by tshark.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin tcpk
netns_tap "$TAP" 192.0.2.1/24
PEER="/usr/bin/python3 $DRX_SRC/tests/tcp/tcp_peer.py"

export DRX_TEST_SERVICES=echo:7,discard:9,source:19,relay:1999
# The capture checks the checksums of drx's own segments: without offload,
# so that none is joined into a super-frame whose checksum the kernel ends.
export DRX_TAP_OFFLOAD=0
drx_start "ip address 192.0.2.2
tcp mss 1460
tcp window 32768
tcp irtt 500
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
ifconfig ec0 broadcast 192.0.2.255
route add 192.0.2.0/24 ec0"

retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping on $TAP"

cap="$WORK/cap.pcap"
capture_start "$cap" -i "$TAP" -f tcp

nsx timeout 120 $PEER echo 10000000 || fail "10 MB through drx's echo"
nsx timeout 120 $PEER relay 10000000 || fail "10 MB over drx's own connection to the kernel"
nsx timeout 20 $PEER refused 4444 || fail "closed port"
nsx timeout 20 $PEER kernel_reset || fail "kernel reset"

# drx resets a connection the operator names by its handle.
pf="$WORK/port"
nsx $PEER wait_reset "$pf" > "$WORK/wr.out" 2>&1 &
wr=$!
netns_track $wr
for _ in $(seq 50); do [ -s "$pf" ] && break; sleep 0.1; done
port=$(cat "$pf")
drx_cmd "tcp status"
drx_wait "192\.0\.2\.1:$port +Established" 5 || fail "connection from port $port not listed"
h=$(grep -E "192\.0\.2\.1:$port +Established" "$DRX_LOG" | tail -1 | awk '{print $1}')
# The same connection as a socket: listed with its control block, kicked,
# and its status shown through the socket command.
drx_cmd "socket"
drx_wait "^ *[0-9]+ TCP +$h 192\.0\.2\.1:$port" 5 || fail "socket listing lacks the connection"
sn=$(grep -E "^ *[0-9]+ TCP +$h 192\.0\.2\.1:$port" "$DRX_LOG" | tail -1 | awk '{print $1}')
drx_cmd "skick $sn"
drx_cmd "socket $sn"
drx_wait "Local: 192\.0\.2\.2:echo Remote: 192\.0\.2\.1:$port State: Established" 5 \
    || fail "socket $sn does not show the TCB status"
grep -q "Kick not successfull" "$DRX_LOG" && fail "skick failed"
drx_cmd "tcp reset $h"
wait $wr || fail "kernel side did not see drx's reset: $(cat "$WORK/wr.out")"

# Nothing is left over but the listeners.
sleep 1
drx_cmd "tcp status"
sleep 1
left=$(awk '/^&TCB/{n=0; next} /^[0-9a-f]{4} / && !/Time wait/{n++} END{print n+0}' "$DRX_LOG")
[ "$left" -eq 0 ] || fail "$left connections left in drx"

sleep 0.5
kill "${NETNS_PIDS[1]}" 2>/dev/null
sleep 1
ts() { tshark -r "$cap" -o tcp.check_checksum:TRUE "$@" 2>/dev/null; }
bad=$(ts -Y 'ip.src==192.0.2.2 && tcp.checksum.status==0' | wc -l)
[ "$bad" -eq 0 ] || fail "$bad segments from drx with bad checksums"
# drx's SYN (its active open to port 5001) and SYN-ACKs carry an MSS of 1460.
ts -Y 'ip.src==192.0.2.2 && tcp.flags.syn==1 && tcp.options.mss_val==1460' | grep -q . \
    || fail "no SYN from drx with MSS 1460"
ts -Y 'ip.src==192.0.2.2 && tcp.flags.syn==1 && tcp.flags.ack==0 && tcp.dstport==5001' | grep -q . \
    || fail "drx's active open not seen"
# Without loss on the TAP drx retransmits nothing... bar the odd timer race.
rt=$(ts -Y 'ip.src==192.0.2.2 && tcp.analysis.retransmission' | wc -l)
[ "$rt" -le 3 ] || fail "$rt retransmissions from drx on a lossless link"
# Both ends sent a FIN on the echo connection of the 10 MB test.
fins=$(ts -Y 'tcp.port==7 && tcp.flags.fin==1' -T fields -e ip.src | sort -u | wc -l)
[ "$fins" -eq 2 ] || fail "FIN exchange on the echo connection incomplete"
# At exit drx resets every connection it still has.
rm -f "$pf"
nsx $PEER wait_reset "$pf" > "$WORK/wr2.out" 2>&1 &
wr=$!
netns_track $wr
for _ in $(seq 50); do [ -s "$pf" ] && break; sleep 0.1; done
drx_cmd "exit"
drx_cmd "y"
wait $wr || fail "no reset from drx at exit: $(cat "$WORK/wr2.out")"
echo "PASS"
