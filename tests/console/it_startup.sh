#!/usr/bin/env bash
# Start-up and exit of the real drx with a scripted console: the start-up
# file and its errors, -d/-f and their messages, -v, -t, -u 0, the event log
# and the exit path.  The runs go in parallel; each takes a few seconds
# (one second of settling after start-up, three at exit).
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# A fresh copy of the demo root per run.
mkroot() {
    local r="$work/$1"
    mkdir -p "$r"
    cp -r "$DRX_SRC"/demo/. "$r/"
    # drx makes its directories itself; the checks below see that it does.
    rm -rf "$r/logs" "$r/spool" "$r/finger"
    echo "$r"
}

# run NAME STDIN-TEXT ARGS...: stdout+stderr in $work/NAME.out, status in .rc,
# seconds taken in .time
run() {
    local name=$1 input=$2
    shift 2
    printf '%b' "$input" > "$work/$name.in"
    (
        cd "$work"
        start=$(date +%s.%N)
        timeout 40 "$DRX_BIN" "$@" < "$work/$name.in" > "$work/$name.out" 2>&1
        echo $? > "$work/$name.rc"
        end=$(date +%s.%N)
        echo "$start $end" | awk '{printf "%.1f\n", $2 - $1}' > "$work/$name.time"
    ) &
}

has() { grep -qF -- "$2" "$work/$1.out" || fail "$1: no '$2' in output"; }
hasnt() { ! grep -qF -- "$2" "$work/$1.out" || fail "$1: unexpected '$2' in output"; }
count() {
    local n
    n=$(grep -cF -- "$2" "$work/$1.out")
    [ "$n" -eq "$3" ] || fail "$1: '$2' seen $n times, wanted $3"
}
rc_is() { [ "$(cat "$work/$1.rc")" = "$2" ] || fail "$1: exit status $(cat "$work/$1.rc"), wanted $2"; }

# --- basic: prompt, unknown command, exit answered n then y, log, exit file
A=$(mkroot a)
echo "bogus_exit_word" >> "$A/onexit.drx"
run a 'xyzzy\n\nexit\nn\nexit\ny\n' -d "$A"

# --- start-up file errors, and a missing exit file
B=$(mkroot b)
printf '# a comment\nxyzzy arg\ntelnet\n   # indented comment\n\nsocket\n' > "$B/autoexec.drx"
rm -f "$B/onexit.drx"
run b 'exit\ny\n' -d "$B"

# --- no start-up file at all; -d with a trailing slash
C=$(mkroot c)
rm -f "$C/autoexec.drx"
run c 'exit\ny\n' -d "$C/"

# --- -v echoes the lines; -u 0 shows free memory before the prompt
D=$(mkroot d)
printf 'socket\nxyzzy\n' > "$D/autoexec.drx"
run d 'exit\ny\n' -v -u 0 -d "$D"

# --- -t answered with N for every line runs nothing
E=$(mkroot e)
printf 'xyzzy\ntelnet\n' > "$E/autoexec.drx"
run e 'n\nN\nexit\ny\n' -t -d "$E"

# --- -t answered Y runs the line
T=$(mkroot t)
printf 'xyzzy\n' > "$T/autoexec.drx"
run t 'y\nexit\ny\n' -t -d "$T"

# --- -f: a value, an ignored key, a line without "=", then -d refused
F=$(mkroot f)
# With -d refused the settings keep their defaults, which name the host's
# own root: every directory drx makes is set here so nothing lands there.
cat > "$F/paths.cfg" <<EOF
# comment line counts
Mailspool = $F/elsewhere/mail extra words
mailspool = $F/ignored
NoEqualsHere
Startup=
	LogsDir	=	$F/mylogs
Fdir=$F/finger
Spoolqdir=$F/spool
Mailqdir=$F/spool/mqueue
Routeqdir=$F/spool/rqueue
Helpdir=$F/spool/help
Signature=$F/spool/signatur
Onexit=$F/onexit.drx
EOF
mkdir -p "$F/elsewhere"
run f 'exit\ny\n' -f "$F/paths.cfg" -d "$F/other"

# --- -d then -f: file values win, the rest keeps the root
G=$(mkroot g)
printf 'Mailspool=%s/gmail\n' "$G" > "$G/paths.cfg"
run g 'exit\ny\n' -d "$G" -f "$G/paths.cfg"

# --- unreadable config file; start-up file named after the options
H=$(mkroot h)
printf 'socket\n' > "$H/other.drx"
run h 'exit\ny\n' -f "$H/missing.cfg" -d "$H" "$H/other.drx"

# --- a root given with ".." (made absolute, since file names with ".." are refused)
I=$(mkroot i)
printf 'socket\n' > "$I/autoexec.drx"
mkdir -p "$I/sub"
printf 'exit\ny\n' > "$work/i.in"
(
    cd "$I/sub"
    timeout 40 "$DRX_BIN" -d ../ < "$work/i.in" > "$work/i.out" 2>&1
    echo $? > "$work/i.rc"
) &

# --- files that source themselves, from the prompt and from the start-up file
L=$(mkroot l)
printf 'source loop.drx\n' > "$L/loop.drx"
printf 'source autoexec.drx\nsocket\n' > "$L/autoexec.drx"
run l 'source loop.drx\nexit\ny\n' -n -d "$L"

# --- names that begin like a device name (p, a, co) are ordinary files
M=$(mkroot m)
printf 'Mailspool = %s/pmail\n' "$M" > "$M/p.cfg"
printf 'alpha text\n' > "$M/a.txt"; printf 'co text\n' > "$M/co.txt"
run m 'more a.txt\nmore co.txt\nmore con.txt\nexit\ny\n' -n -d "$M" -f "$M/p.cfg"

# --- console traces set up at start: told once how to keep them, unless
# "strace on" already does or there is no trace session (-n)
tip='Traces are dropped while another session is shown; "strace on" keeps them (F9)'
for t in "tr_on:trace loopback 0x11\ntrace loopback 0x311:" "tr_strace:strace on\ntrace loopback 0x11:" \
         "tr_none:trace loopback 0x11:-n" "tr_file:trace loopback 0x11 tr.txt:"; do
    IFS=: read -r name lines opt <<<"$t"
    R=$(mkroot "$name")
    printf "$lines\n" > "$R/autoexec.drx"
    run "$name" 'exit\ny\n' $opt -d "$R"
done

wait

count tr_on "$tip" 1
for name in tr_strace tr_none tr_file; do hasnt "$name" "$tip"; done

# m
rc_is m 0
hasnt m "Cannot open"
[ -d "$M/pmail" ] || fail "m: p.cfg not read"
has m "alpha text"
has m "co text"
has m "con.txt: Invalid argument"

# l: refused with a message at the nesting limit, and the node goes on
rc_is l 0
count l "files nested more than 8 deep" 2
has l "S#  Type    PCB  Remote socket         Owner"
has l "Exiting"

# i
rc_is i 0
has i "S#  Type    PCB  Remote socket         Owner"
hasnt i "Can't read"
[ -d "$I/spool/mail" ] || fail "i: directories not made below the root"

# a
rc_is a 0
has a "ZAVO version"
has a "zavo> "
has a 'Unknown command; type "?" for list'
count a "Are you sure? " 2
has a "Exiting, uptime: "
has a "input line: bogus_exit_word"
awk -v t="$(cat "$work/a.time")" 'BEGIN { exit !(t >= 3.0) }' || fail "a: exit took $(cat "$work/a.time") s, less than 3"
# After "n" the system is still there: a prompt follows the first question.
awk '/Are you sure/ { q++ } q == 1 && /zavo> / { ok = 1 } END { exit !ok }' "$work/a.out" ||
    fail "a: no prompt after answering n"
logname=$(LC_ALL=C date +%d%b%y)
if [ -f "$A/logs/$logname" ]; then
    grep -qE '^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]  - ZAVO [^ ]+ was started$' "$A/logs/$logname" ||
        fail "a: no start line in log: $(cat "$A/logs/$logname")"
    grep -qE '^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]  - ZAVO was stopped$' "$A/logs/$logname" ||
        fail "a: no stop line in log"
else
    fail "a: no log file $A/logs/$logname (have: $(ls "$A/logs" 2>&1))"
fi

# b
rc_is b 0
count b 'Unknown command; type "?" for list' 1
has b "input line: xyzzy arg"
has b "Usage: telnet <address> [port]"
has b "input line: telnet"
hasnt b "input line: # a comment"
grep -q '^input line: $' "$work/b.out" && fail "b: the empty line was reported"
has b "S#  Type    PCB  Remote socket         Owner"
has b "Can't read $B/onexit.drx: No such file or directory"

# c
rc_is c 0
count c "Can't read $C/autoexec.drx: No such file or directory" 1
has c "zavo> "
[ -d "$C/spool/mail" ] || fail "c: $C/spool/mail not made"
[ -d "$C/logs" ] || fail "c: logs not made"

# d
rc_is d 0
has d "socket"
has d "xyzzy"
awk '/^xyzzy$/ { seen = 1 } seen && /Unknown command/ { ok = 1 } END { exit !ok }' "$work/d.out" ||
    fail "d: the line was not echoed before it ran"
grep -qE '^[0-9]+ zavo> ' "$work/d.out" || fail "d: no free memory before the prompt"

# e
rc_is e 0
count e "Execute cmd ?" 2
hasnt e "Unknown command"
hasnt e "Usage: telnet"
hasnt e "input line:"

# t
rc_is t 0
count t "Execute cmd ?" 1
has t "Unknown command"
has t "input line: xyzzy"

# f
rc_is f 0
has f "Need '=', line 4 of $F/paths.cfg."
has f "-f option used, -d ignored !"
[ -d "$F/elsewhere/mail" ] || fail "f: Mailspool from the file not used"
[ -d "$F/mylogs" ] || fail "f: tabbed LogsDir line not used"
[ ! -e "$F/ignored" ] || fail "f: lower-case key was not ignored"
[ ! -e "$F/other" ] || fail "f: -d after -f was not refused"
has f "Can't read /autoexec.drx"

# g
rc_is g 0
[ -d "$G/gmail" ] || fail "g: file value not used"
[ -d "$G/spool/mqueue" ] || fail "g: other settings lost the root"
[ ! -d "$G/spool/mail" ] || fail "g: Mailspool kept the root value"

# h
rc_is h 0
has h "Cannot open $H/missing.cfg"
has h "S#  Type    PCB  Remote socket         Owner"
hasnt h "Can't read"

if [ $fails -ne 0 ]; then
    for f in "$work"/*.out; do echo "=== $f"; cat "$f"; done
    exit 1
fi
echo "all start-up checks passed"
