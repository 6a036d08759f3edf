#!/usr/bin/env bash
# Bad input must never crash drx or make it run what was not asked for: a
# 100 KB line, 60 words, NUL and 8-bit bytes and an unterminated quote at the
# console; a start-up file that is a directory, one that is binary, and one
# with lines longer than a line may be.
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

mkroot() {
    local r="$work/$1"
    mkdir -p "$r"
    cp -r "$DRX_SRC"/demo/. "$r/"
    rm -rf "$r/logs"
    echo "$r"
}

run() {
    local name=$1
    shift
    (
        cd "$work"
        # A pipe, as a script feeding drx would use.
        cat "$work/$name.in" | timeout 60 "$DRX_BIN" "$@" > "$work/$name.out" 2>&1
        echo $? > "$work/$name.rc"
    ) &
}

has() { grep -qaF -- "$2" "$work/$1.out" || fail "$1: no '$2' in output"; }
count() {
    local n
    n=$(grep -caF -- "$2" "$work/$1.out")
    [ "$n" -eq "$3" ] || fail "$1: '$2' seen $n times, wanted $3"
}
rc_is() { [ "$(cat "$work/$1.rc")" = "$2" ] || fail "$1: exit status $(cat "$work/$1.rc"), wanted $2"; }

# --- the console
C=$(mkroot console)
: > "$C/autoexec.drx"
/usr/bin/python3 - "$work/console.in" <<'EOF'
import sys
lines = [
    b"x" * 100 * 1024,                                  # far longer than a line holds
    b"socket " + b" ".join(b"w%d" % i for i in range(60)),
    b"so\x00cket \xff\xfe\x80 \x01\x02",                  # NUL, 8-bit and control bytes
    b'socket "unterminated \\',                          # quote left open, backslash last
    b'\xc3\xa9\xe2\x82\xac "\\x\\777\\',
    b"\x1b[99~\x1bOZ\x1b",                               # sequences that are no function key
    b"socket",
    b"exit",
    b"y",
]
open(sys.argv[1], "wb").write(b"\n".join(lines) + b"\n")
EOF
run console -d "$C"

# --- a start-up file that is a directory
D=$(mkroot dir)
rm -f "$D/autoexec.drx"
mkdir "$D/autoexec.drx"
printf 'exit\ny\n' > "$work/dir.in"
run dir -d "$D"

# --- a binary start-up file (no printable words, so nothing can run)
B=$(mkroot bin)
/usr/bin/python3 - "$B/autoexec.drx" <<'EOF'
import random, sys
r = random.Random(7)
data = bytearray(r.choice(b"\x00\x01\x07\x0a\x0d\x1b\x7f" + bytes(range(0x80, 0x100))) for _ in range(30000))
open(sys.argv[1], "wb").write(bytes(data))
EOF
printf 'exit\ny\n' > "$work/bin.in"
run bin -d "$B"

# --- over-long lines: the part beyond a line is not run as commands
L=$(mkroot long)
{
    printf '#%s socket\n' "$(head -c 700 /dev/zero | tr '\0' c)"
    printf 'xyzzy%s socket\n' "$(head -c 100000 /dev/zero | tr '\0' a)"
    printf 'socket\n'
} > "$L/autoexec.drx"
printf 'exit\ny\n' > "$work/long.in"
run long -d "$L"

# --- a 1 MB line and 100 000 arrow keys: taken at the speed they come, not a
# few hundred bytes per wake-up of the keyboard
F=$(mkroot fast)
: > "$F/autoexec.drx"
/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(b"x" * 1000000 + b"\n" + b"\x1b[A" * 100000 + b"socket\nexit\ny\n")' > "$work/fast.in"
fast_start=$(date +%s)
run fast -d "$F"
fast_pid=$!

wait "$fast_pid"
fast_secs=$(( $(date +%s) - fast_start ))
wait
# Start-up and exit take about four seconds of their own.
[ "$fast_secs" -le 12 ] || fail "fast: 1 MB of keyboard input took ${fast_secs}s"
rc_is fast 0
count fast "S#  Type    PCB  Remote socket         Owner" 1

rc_is console 0
has console 'Unknown command; type "?" for list'
# The 60-word line reaches "socket" with its first argument; the last,
# sound "socket" lists.
has console "Socket not in use"
count console "S#  Type    PCB  Remote socket         Owner" 1
has console "Exiting, uptime"

rc_is dir 0
has dir "Can't read $D/autoexec.drx: Is a directory"
has dir "zavo> "

rc_is bin 0
has bin 'Unknown command; type "?" for list'
has bin "Exiting, uptime"

rc_is long 0
count long "S#  Type    PCB  Remote socket         Owner" 1
count long "input line: xyzzy" 1
count long 'Unknown command' 0

if [ $fails -ne 0 ]; then
    for f in "$work"/*.out; do echo "=== $f"; head -c 4000 "$f" | cat -v; echo; done
    exit 1
fi
echo "all bad-input checks passed"
