#!/usr/bin/env bash
# The internet layer's own test binary inside a fresh namespace, on a TAP
# that drx's attach creates: UDP both ways with kernel sockets, port
# unreachable, the station address; and, run unprivileged, the message when
# creating a TAP needs CAP_NET_ADMIN.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
NETNS_DRX_BIN=${DRX_BUILD}/test_inet
netns_begin inetudp
bin="$DRX_BUILD/test_inet"

DRX_TAP_TEST="$TAP" nsx env DRX_TAP_TEST="$TAP" "$bin" --gtest_filter='TapPeer.*' > "$WORK/peer.log" 2>&1 \
    || { cat "$WORK/peer.log"; fail "TapPeer tests failed"; }
grep -q "PASSED.* 2 tests" "$WORK/peer.log" || { cat "$WORK/peer.log"; fail "TapPeer tests did not run"; }

if id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
    nsx setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env DRX_TAP_NOCAP="${TAP:0:13}n" DRXHEAP=8388608 "$bin" --gtest_filter='TapOpen.*' > "$WORK/nocap.log" 2>&1 \
        || { cat "$WORK/nocap.log"; fail "no clear message without CAP_NET_ADMIN"; }
    grep -q "PASSED.* 1 test" "$WORK/nocap.log" || { cat "$WORK/nocap.log"; fail "TapOpen test did not run"; }
fi
echo PASS
