#!/usr/bin/env bash
# What an operator sees on the full screen (tmux, 100x30, UTF-8): a long
# line wraps instead of overwriting the last column, lines typed ahead keep
# their echo after their prompt, Ctrl-C types nothing, and a monitor trace
# shows the PC arrow as Unicode; piped, the same trace has no escapes.
# Shift-PgUp pages back over a help text longer than the screen.
set -u
command -v tmux >/dev/null || { echo "tmux missing"; exit 77; }
work=$(mktemp -d)
sock="drx-oper-$$"
tm() { tmux -L "$sock" -f /dev/null "$@"; }
trap 'tm kill-server 2>/dev/null; rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root/spool" "$root/help"
: > "$root/autoexec.drx"

tm new-session -d -x 100 -y 30 -s drx "TERM=screen LANG=C.UTF-8 LC_ALL= $DRX_BIN -d $root; echo DRX-ENDED; sleep 30"
screen() { tm capture-pane -p -t drx | sed 's/ *$//'; }
fail=0
wait_for() {
    for _ in $(seq 1 100); do screen | grep -qF -- "$1" && return 0; sleep 0.1; done
    echo "FAIL: screen never showed: $1"; screen; fail=1; return 1
}
wait_for "zavo>" || exit 1

# A line longer than the screen: its end is on the next row, not piled up
# on the last column: the rows put together give the whole line back.
long="$(printf 'x%.0s' $(seq 1 130))END"
tm send-keys -t drx "$long" Enter
wait_for "Unknown command"
screen | tr -d '\n' | grep -q "zavo> ${long}Unknown command" || { echo "FAIL: the long line did not wrap"; screen; fail=1; }

# Typed ahead: cls and session in one go; the echo of "session" survives
# the clear, after its prompt.  Two pwd lines each get their own prompt.
tm send-keys -t drx "cls" Enter "session" Enter "pwd" Enter "pwd" Enter
wait_for "Remote socket"
sleep 0.5
screen | grep -q '^zavo> session$' || { echo "FAIL: type-ahead lost its echo"; screen; fail=1; }
[ "$(screen | grep -c '^zavo> pwd$')" = 2 ] || { echo "FAIL: type-ahead echo without prompt"; screen; fail=1; }
screen | grep -q 'zavo> zavo>' && { echo "FAIL: prompts piled up"; screen; fail=1; }

# Ctrl-C types nothing into the line.
tm send-keys -t drx "cls" Enter
sleep 0.3
tm send-keys -t drx "pw" C-c "d" Enter
wait_for "Local Directory"
screen | grep -q "Unknown command" && { echo "FAIL: Ctrl-C became part of the line"; screen; fail=1; }

# A monitor trace of a ping on the loopback: the arrow between addresses.
tm send-keys -t drx "trace loopback 0311" Enter "ping 127.0.0.1" Enter
wait_for "rtt"
screen | grep -q '127\.0\.0\.1»127\.0\.0\.1' || { echo "FAIL: no » in the monitor trace"; screen; fail=1; }
# Scrollback: a help text of 60 lines in the pager.  After its second page
# Shift-PgUp shows the first lines again with a notice, Shift-PgDn comes
# back, and any other key returns to the live screen and reaches the pager.
seq -f 'help line %02g' 1 60 > "$root/help/help"
tm send-keys -t drx "help" Enter
wait_for "--more--"
tm send-keys -t drx " "
wait_for "help line 52"
tm send-keys -t drx S-PPage
wait_for "help line 02"
screen | grep -q -- "-- Back 25 lines" || { echo "FAIL: no scrollback notice"; screen; fail=1; }
screen | grep -q "help line 52" && { echo "FAIL: the live lines are still shown"; screen; fail=1; }
tm send-keys -t drx S-NPage
wait_for "help line 52"
screen | grep -q -- "-- Back" && { echo "FAIL: the notice stayed at the bottom"; screen; fail=1; }
tm send-keys -t drx S-PPage
wait_for "-- Back"
tm send-keys -t drx " "
wait_for "Hit enter to continue"
screen | grep -q -- "-- Back" && { echo "FAIL: a key did not return to the live screen"; screen; fail=1; }
tm send-keys -t drx Enter
wait_for "zavo>"

tm send-keys -t drx "exit" Enter
wait_for "Are you sure?"
tm send-keys -t drx y
wait_for "DRX-ENDED"

# Piped (plain mode): the same trace without a single escape, in UTF-8 and
# in the C locale.
for loc in C.UTF-8 C; do
    out=$( (printf 'trace loopback 0311\nping 127.0.0.1\n'; sleep 1.5; printf 'exit\ny\n') |
           LC_ALL=$loc timeout 10 "$DRX_BIN" -d "$root" 2>&1)
    want='127.0.0.1>127.0.0.1'; [ "$loc" = C.UTF-8 ] && want='127.0.0.1»127.0.0.1'
    printf '%s' "$out" | grep -qF "$want" || { echo "FAIL: $loc: no '$want' in:"; printf '%s\n' "$out"; fail=1; }
    printf '%s' "$out" | grep -q $'\e' && { echo "FAIL: $loc: escapes in piped output"; fail=1; }
done
exit $fail
