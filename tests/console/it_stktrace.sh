#!/usr/bin/env bash
# A fault in drx appends a symbolic trace to stktrace.out that names the
# faulting function, the program ends with the signal, and a terminal that
# drx was drawing on is usable again afterwards.
set -u
work=$(mktemp -d)
sock="drx-fault-$$"
tm() { tmux -L "$sock" -f /dev/null "$@"; }
trap 'tm kill-server 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
: > "$work/autoexec.drx"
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

# A trace written on purpose starts at its caller and does not stop drx.
rm -f stktrace.out
printf 'pwd\nexit\ny\n' | DRX_TEST_FAULT=trace timeout 20 "$DRX_BIN" -n -d "$work" >out.txt 2>&1
rc=$?
[ $rc -eq 0 ] || { echo "FAIL: drx ended with $rc after a trace"; fail=1; }
grep -q "Local Directory" out.txt || { echo "FAIL: drx did not go on after the trace"; cat out.txt; fail=1; }
head -2 stktrace.out | tail -1 | grep -q 'fault_test_trace' || { echo "FAIL: the first frame is not the caller"; cat stktrace.out; fail=1; }

# On the screen: the display process faults once the terminal is in raw mode.
if command -v tmux >/dev/null; then
    rm -f stktrace.out
    tm new-session -d -x 80 -y 25 -s f "cd $work; TERM=screen DRX_TEST_FAULT=screen $DRX_BIN -n -d $work; echo rc=\$?; stty -a | tr ' ' '\n' | grep -x -e icanon -e echo -e -icanon -e -echo; sleep 20"
    # stty prints after drx has ended; wait for its answer.
    for _ in $(seq 1 100); do tm capture-pane -p -t f | grep -qx -e 'icanon' -e '-icanon' && break; sleep 0.1; done
    sleep 0.2
    pane=$(tm capture-pane -p -t f)
    grep -q '^rc=139' <<<"$pane" || { echo "FAIL: no SIGSEGV end on the screen"; echo "$pane"; fail=1; }
    grep -qx 'icanon' <<<"$pane" && grep -qx 'echo' <<<"$pane" || { echo "FAIL: terminal not restored"; echo "$pane"; fail=1; }
    grep -q 'stktrace from proc display' stktrace.out || { echo "FAIL: trace does not name the display process"; cat stktrace.out; fail=1; }
    grep -q 'fault_test_segv' stktrace.out || { echo "FAIL: trace does not name the faulting function"; fail=1; }
    grep -q 'console_display_proc' stktrace.out || { echo "FAIL: trace does not show the caller"; cat stktrace.out; fail=1; }
fi
exit $fail
