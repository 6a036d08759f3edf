#!/usr/bin/env bash
# The console screen in a real terminal (tmux at 80x25): status lines, session
# switching with the function keys, the split-screen input line, history
# recall, and the terminal given back at exit.
set -u
command -v tmux >/dev/null || { echo "tmux missing"; exit 77; }
work=$(mktemp -d)
sock="drx-screen-$$"
tm() { tmux -L "$sock" -f /dev/null "$@"; }
trap 'tm kill-server 2>/dev/null; rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root/spool" "$root/help"
for i in $(seq 1 40); do echo "page line $i"; done > "$root/spool/long.txt"
: > "$root/autoexec.drx"

tm new-session -d -x 80 -y 25 -s drx "TERM=screen $DRX_BIN -d $root; echo DRX-ENDED; sleep 30"
screen() { tm capture-pane -p -t drx; }
fail=0
# Wait (bounded) until the screen shows a text.
wait_for() {
    [ "$1" = "--" ] && shift
    for _ in $(seq 1 100); do screen | grep -qF -- "$1" && return 0; sleep 0.1; done
    echo "FAIL: screen never showed: $1"; screen; fail=1; return 1
}
line_of() { screen | sed -n "${1}p"; }

wait_for "zavo>" || exit 1
line_of 1 | grep -Eq '^[0-9]{2}:[0-9]{2} [0-9]+/[0-9]+ BBS=0 FTP=0 SMTP=0  Ses:' || { echo "FAIL: status line 1: $(line_of 1)"; fail=1; }
line_of 2 | grep -q '^BBS:' || { echo "FAIL: status line 2: $(line_of 2)"; fail=1; }
line_of 3 | grep -q '^0 Command:' || { echo "FAIL: status line 3: $(line_of 3)"; fail=1; }

# History: a command, then Up brings it back on the input line.
tm send-keys -t drx "pwd" Enter
wait_for "Local Directory - C:/"
tm send-keys -t drx Up
last_prompt() { screen | grep 'zavo>' | tail -1; }
for _ in $(seq 1 50); do [ "$(last_prompt)" = "zavo> pwd" ] && break; sleep 0.1; done
[ "$(last_prompt)" = "zavo> pwd" ] || { echo "FAIL: Up did not recall pwd: '$(last_prompt)'"; screen; fail=1; }
tm send-keys -t drx C-u

# A More session: its own status line; F10 back to the command session, F1 to it again.
tm send-keys -t drx "more /spool/long.txt" Enter
wait_for "page line 1"
line_of 3 | grep -q '^1 More: /spool/long.txt' || { echo "FAIL: More status: $(line_of 3)"; fail=1; }
screen | grep -q -- '--more--' || { echo "FAIL: pager did not stop at a page"; fail=1; }
screen | grep -q 'page line 40' && { echo "FAIL: pager showed everything"; fail=1; }
line_of 1 | grep -q 'Ses: 1' || { echo "FAIL: session 1 not listed: $(line_of 1)"; fail=1; }
tm send-keys -t drx F10
wait_for "0 Command:"
screen | grep -q 'page line' && { echo "FAIL: the command screen still shows the pager"; fail=1; }
tm send-keys -t drx F1
wait_for "1 More:"
screen | grep -q 'page line 1$' || { echo "FAIL: the More screen was not restored"; screen; fail=1; }
# Record the More session from the command session, then page on in it.
tm send-keys -t drx F10
wait_for "0 Command:"
tm send-keys -t drx "record /spool/rec.txt" Enter
wait_for "Recording into /spool/rec.txt"
tm send-keys -t drx F1
wait_for "1 More:"
tm send-keys -t drx Space
wait_for "page line 30"
grep -q "page line 30" "$root/spool/rec.txt" || { echo "FAIL: the record file lacks the new page"; fail=1; }
wait_for "Hit enter to continue"
tm send-keys -t drx Enter
wait_for "0 Command:"

# A split session ("repeat"): typing goes to the input line at the bottom.
tm send-keys -t drx "repeat 1000 pwd" Enter

wait_for "Repeat:"
tm send-keys -t drx "abc"
for _ in $(seq 1 50); do line_of 24 | grep -q '^abc_' && break; sleep 0.1; done
line_of 24 | grep -q '^abc_' || { echo "FAIL: split input line: '$(line_of 24)'"; screen; fail=1; }
tm send-keys -t drx F10
wait_for "0 Command:"

# Typing junk does no harm: control bytes, escape sequences and a line far
# longer than the editor holds.
tm send-keys -t drx C-a C-e Escape "[5~" Escape "Ox" C-v C-g
tm send-keys -t drx -l "$(printf 'x%.0s' $(seq 1 400))"
tm send-keys -t drx Enter
wait_for "Unknown command"
tm send-keys -t drx "pwd" Enter
sleep 0.3
screen | grep -q "Local Directory" || { echo "FAIL: drx stopped answering after junk input"; screen; fail=1; }

# F9 shows the trace session (the last slot) and F9 again goes back.
tm send-keys -t drx F9
wait_for "6 Trace:"
tm send-keys -t drx F9
wait_for "0 Command:"

# Flow mode: more than a screenful pauses with --More--; the key that
# releases the pause is not typed into the command line.
for i in $(seq 1 30); do echo pwd; done > "$root/thirty.cmd"
tm send-keys -t drx "source /thirty.cmd" Enter
wait_for -- "--More--"
tm send-keys -t drx "x"
sleep 0.5
screen | grep -q -- "--More--" && { echo "FAIL: the key did not release the pause"; screen; fail=1; }
line_of 25 | grep -q 'x' && { echo "FAIL: the releasing key was typed: $(line_of 25)"; fail=1; }

# A smaller terminal: the prompt stays in view.
tm resize-window -t drx -x 60 -y 15
sleep 0.5
tm send-keys -t drx "pwd" Enter
wait_for "Local Directory"
screen | tail -1 | grep -q 'zavo>' || { echo "FAIL: prompt not at the bottom after a resize"; screen; fail=1; }
line_of 3 | grep -q '^0 Command:' || { echo "FAIL: status lines after a resize"; screen; fail=1; }
tm resize-window -t drx -x 80 -y 25

# A defined F1 types its text; a shell escape hands the terminal over and
# the screen comes back afterwards.
tm send-keys -t drx 'fkey 59 "pwd^M"' Enter
sleep 0.3
tm send-keys -t drx "cls" Enter
sleep 0.3
tm send-keys -t drx F1
wait_for "Local Directory"
tm send-keys -t drx 'shell sh -c "echo from-the-shell; sleep 1"' Enter
wait_for "from-the-shell"
screen | grep -q '^0 Command:' && { echo "FAIL: the screen was drawn over the shell"; fail=1; }
sleep 1.5
wait_for "0 Command:"
screen | grep -qx 'from-the-shell' && { echo "FAIL: the screen was not restored after the shell"; screen; fail=1; }

# Exit gives the terminal back.
tm send-keys -t drx "exit" Enter
wait_for "Are you sure?"
tm send-keys -t drx y
wait_for "DRX-ENDED"
exit $fail
