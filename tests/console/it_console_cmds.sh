#!/usr/bin/env bash
# The operator's general, file, at and session commands, driven through the
# console in plain mode (standard input is a script).
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root/spool" "$root/logs" "$root/help"
cp -r "$DRX_SRC"/demo/help/. "$root/help/" 2>/dev/null
for i in $(seq 1 30); do echo "line $i"; done > "$root/spool/thirty.txt"
printf 'one\ntwo\n' > "$root/Small.TXT"
mkdir -p "$work/outside"; echo TOPSECRET > "$work/outside/secret"
ln -s "$work/outside" "$root/spool/escape"
: > "$root/autoexec.drx"

script=$(cat <<'CMDS'
pwd
cd spool
cd ..\..\..
cd /spool/escape
cd nowhere
tail /spool/thirty.txt
cd /
tail small.txt
copy small.txt /spool/copied.txt
copy /spool/escape/secret stolen.txt
mkdir newdir
mkdir newdir
rmdir newdir
rmdir nothere
rename /spool/copied.txt /spool/renamed.txt
delete /spool/renamed.txt /spool/renamed.txt
more ../../etc/passwd
help xyzzy
help ping
history 3
history
motd "Welcome to the node"
motd
motd a b
at
at 99 ps
at now+0010 "echo late"
at gibberish ps
at now+0000 "pwd+"
at 1 2 3 4 5 6
at 9999999999 x
at k 0
at k 77
at
at k 1
at now+0300 "echo third"
at now+0100 "echo first"
at now+0200 "echo second"
at
dump 0 300
dump
session 9
session
session 0 flow off
session 0 flow
session 0 xyz
session swap
session swap file
session swap
record off
attended
attended off
attended
writeall "nobody listens"
write 99999 hello
source long.drx
exit
y
CMDS
)
# Names too long for a path: refused, never cut to a shorter name that fits.
# (Typed lines are shorter than that; a command file's lines are not.)
klong=$(printf 'k%.0s' $(seq 1 300)); dlong=$(printf 'd%.0s' $(seq 1 300))
printf 'copy small.txt %s\nmkdir %s\ndelete %s\n' "$klong" "$dlong" "$klong" > "$root/long.drx"
# A line far longer than the editor holds, and control bytes, go in first.
long=$(printf 'x%.0s' $(seq 1 10000))
script="$long
$(printf 'p\001w\033d')
$script"
out=$(printf '%s\n' "$script" | DRX_TEST_FAULT= timeout 30 "$DRX_BIN" -n -d "$root" 2>&1)
fail=0
expect() {
    if ! grep -qF -- "$1" <<<"$out"; then echo "FAIL: missing: $1"; fail=1; fi
}
refuse() {
    if grep -qF -- "$1" <<<"$out"; then echo "FAIL: must not appear: $1"; fail=1; fi
}
expect "Local Directory - C:/"
expect "Unknown command; type"
expect "Local Directory - C:/spool"
expect "Invalid Drive/Directory - /spool/escape"
expect "Invalid Drive/Directory - nowhere"
expect "line 30"
# From the 20th newline counted back from the end: lines 12 to 30.
grep -qx "line 11" <<<"$out" && { echo "FAIL: tail showed more than it should"; fail=1; }
grep -qx "line 12" <<<"$out" || { echo "FAIL: tail lost line 12"; fail=1; }
expect "one"
expect "Can't make newdir:"
expect "Can't remove nothere:"
expect "Invalid path - /spool/escape/secret"
expect "Unknown command; type \"?\" for list"
expect "ping <host>"
expect "Max recall 3"
expect "Welcome to the node"
expect "Usage: motd \"<your message>\""
expect "List of events:"
expect "Usage:
at yymmddhhmm <cmd>"
expect "Invalid ID #."
expect "at: a repeating job needs a time in the future"
expect "  ID 77 not found."
expect "Command: echo late"
expect "at id: 1--Killed."
expect "Invalid dump range. Valid is 1 to 256"
expect "Usage:- dump <hex-address | .> [decimal-range]"
expect "Session 9 not active"
expect "Set flowmode on/off: off"
expect "usage:session # [flow [on/off]]"
expect "Memory"
expect "Tmp files"
expect "Recording off"
expect "Attended flag: on"
expect "Attended flag: off"
# The list is in timer order, earliest first, not in the order of creation.
order=$(grep -o 'Command: echo [a-z]*' <<<"$out" | tail -3 | tr '\n' ' ')
[ "$order" = "Command: echo first Command: echo second Command: echo third " ] ||
    { echo "FAIL: at list not in timer order: $order"; fail=1; }
refuse "TOPSECRET"
[ "$(grep -cF "Path too long - kkkk" <<<"$out")" -eq 2 ] || { echo "FAIL: long copy/delete name not refused"; fail=1; }
expect "Path too long - dddd"
ls "$root" | grep -q '^kkk' && { echo "FAIL: a long name was cut and written"; fail=1; }
ls "$root" | grep -q '^ddd' && { echo "FAIL: a long directory name was cut and made"; fail=1; }
[ -e "$root/stolen.txt" ] && { echo "FAIL: a file outside the root was copied"; fail=1; }
[ -e "$root/spool/renamed.txt" ] && { echo "FAIL: delete did not delete"; fail=1; }
grep -q "Can't delete /spool/renamed.txt" <<<"$out" || { echo "FAIL: second delete not reported"; fail=1; }
[ -e "$root/etc" ] && { echo "FAIL: created outside"; fail=1; }
if [ $fail -ne 0 ]; then echo "---- output ----"; echo "$out"; fi
exit $fail
