#!/usr/bin/env bash
# A fault in drx appends a symbolic trace to stktrace.out that names the
# faulting function, and the program ends with the signal.
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail=0
for kind in segv abort; do
    DRX_TEST_FAULT=$kind timeout 20 "$DRX_BIN" -d "$work" </dev/null >out.txt 2>&1
    rc=$?
    case $kind in segv) want=139 ;; abort) want=134 ;; esac
    if [ "$rc" -ne "$want" ]; then echo "FAIL: $kind ended with $rc, expected $want"; fail=1; fi
    if ! grep -q "fault_test_$kind" stktrace.out; then
        echo "FAIL: trace of $kind does not name fault_test_$kind"; cat stktrace.out; fail=1
    fi
done
[ "$(grep -c '^stktrace from proc ' stktrace.out)" -eq 2 ] || { echo "FAIL: two traces expected"; fail=1; }
exit $fail
