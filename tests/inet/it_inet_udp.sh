#!/usr/bin/env bash
# The internet layer's own test binary inside a fresh namespace, on a TAP
# that drx's attach creates: UDP both ways with kernel sockets, port
# unreachable, the station address, kernel pings that drx reassembles and
# fragments back; and, run unprivileged, the message when
# creating a TAP needs CAP_NET_ADMIN.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
NETNS_DRX_BIN=${DRX_BUILD}/test_inet
netns_begin inetudp
bin="$DRX_BUILD/test_inet"

cap="$WORK/cap.pcap"
capture_start "$cap" -i any

DRX_TAP_TEST="$TAP" nsx env DRX_TAP_TEST="$TAP" "$bin" --gtest_filter='TapPeer.*' > "$WORK/peer.log" 2>&1 \
    || { cat "$WORK/peer.log"; fail "TapPeer tests failed"; }
grep -q "PASSED.* 3 tests" "$WORK/peer.log" || { cat "$WORK/peer.log"; fail "TapPeer tests did not run"; }

sleep 0.5
kill "${NETNS_PIDS[-1]}" 2>/dev/null
sleep 1
# What drx sent: header checksums right, ICMP and UDP checksums right after
# reassembly, and its fragments at multiples of 8 bytes without gaps.
bad=$(tshark -r "$cap" -o ip.check_checksum:TRUE -o icmp.check_checksum:TRUE -o udp.check_checksum:TRUE \
      -Y 'ip.src==192.0.2.2 && (ip.checksum.status==0 || icmp.checksum.status==0 || udp.checksum.status==0)' 2>/dev/null | wc -l)
[ "$bad" -eq 0 ] || fail "$bad frames from drx with bad checksums"
good=$(tshark -r "$cap" -o ip.check_checksum:TRUE -Y 'ip.src==192.0.2.2 && ip.checksum.status==1' 2>/dev/null | wc -l)
[ "$good" -gt 40 ] || fail "too few checked frames from drx ($good)"
tshark -r "$cap" -Y 'ip.src==192.0.2.2 && (ip.flags.mf==1 || ip.frag_offset > 0)' \
    -T fields -e ip.id -e ip.frag_offset -e ip.flags.mf -e ip.len 2>/dev/null > "$WORK/frags"
/usr/bin/python3 "$DRX_SRC/tests/inet/check_frags.py" "$WORK/frags" 20008 3 || fail "fragment offsets of drx's replies are wrong"

if id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null &&
   setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$bin" 2>/dev/null; then
    nsx setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env DRX_TAP_NOCAP="${TAP:0:13}n" DRXHEAP=8388608 "$bin" --gtest_filter='TapOpen.*' > "$WORK/nocap.log" 2>&1 \
        || { cat "$WORK/nocap.log"; fail "no clear message without CAP_NET_ADMIN"; }
    grep -q "PASSED.* 1 test" "$WORK/nocap.log" || { cat "$WORK/nocap.log"; fail "TapOpen test did not run"; }
fi
echo PASS
