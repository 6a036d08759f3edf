#!/usr/bin/env bash
# Messages an operator needs, in plain mode: one scenario per behaviour,
# each a script of commands and the lines its answer must (or must not)
# hold.
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root/spool" "$root/help"
cp -r "$DRX_SRC"/demo/help/. "$root/help/" 2>/dev/null
: > "$root/autoexec.drx"
fail=0

# run NAME COMMANDS: the console's answer to the commands, then exit.
# The runs go in parallel (each node takes seconds to shut down); the
# checks follow the wait at the end.
run() {
    local name=$1 cmds=$2
    (printf '%s\n' "$cmds"; sleep "${PAUSE:-0.3}"; printf 'exit\ny\n') |
        timeout 30 env $ENVS "$DRX_BIN" -d "$root" > "$work/$name.out" 2>&1
}
has() {     # has NAME TEXT
    grep -qF -- "$2" "$work/$1.out" || { echo "FAIL: $1: missing '$2'"; cat "$work/$1.out"; fail=1; }
}
lacks() {   # lacks NAME TEXT
    grep -qF -- "$2" "$work/$1.out" && { echo "FAIL: $1: unexpected '$2'"; cat "$work/$1.out"; fail=1; }
    return 0
}

# mail: the program tried is named, and how to choose it.
ENVS="-u MAILER PATH=/nonexistent" run mail "mail" &
ENVS="MAILER=/nonexistent/bm" run mailer "mail" &

# ifconfig netmask: hexadecimal, dotted and /prefix give the same route;
# other forms and holes in the mask are refused and change nothing.
ENVS= run netmask "attach axip ax0 256
ifconfig ax0 ipaddress 10.1.2.3
ifconfig ax0 netmask 255.255.0.0
ifconfig ax0
ifconfig ax0 netmask /20
ifconfig ax0
ifconfig ax0 netmask 0xffffff00 extra words
ifconfig ax0 netmask 255.0.255.0
ifconfig ax0 netmask 255
ifconfig ax0 netmask 1.2.3
ifconfig ax0 netmask /33
ifconfig ax0 netmask fffff0ff
route" &

# Silent failures get an answer: a one-shot ping with no route, a connect to a station that never answers
# (retries, then the timeout), "ax25 digipeat" with nothing set.
# Two T1 periods with back-off: generous, as a loaded machine stretches them.
PAUSE=15 ENVS= run silent "ax25 mycall N0AA
attach axudp ax0 $((20000 + $$ % 20000)) 256
axip ax0 add N0ZZ 127.0.0.1 9
ifconfig ax0 ipaddress 10.1.2.3
ifconfig ax0 netmask /24
ifconfig ax0 ax25 irtt 300
ifconfig ax0 ax25 retry 2
ax25 digipeat ax0 off
ax25 digipeat
ping 10.9.9.9
connect ax0 n0zz" &

# A one-shot ping to a station on the link that never answers ARP says so
# once the entry's time (10 s on AX.25) is up; one to our own address
# answers and says nothing more.
PAUSE=14 ENVS= run noarp "ax25 mycall N0AA
attach axudp ax0 $((20001 + $$ % 20000)) 256
ifconfig ax0 ipaddress 10.1.2.3
ifconfig ax0 netmask /24
ping 10.1.2.9
ping 10.1.2.3" &

# Help: each command with subcommands lists them and gives an example; the
# bare command lists them too.  "status" shows no DOS-era fields.
withsubs="arp attach ax25 domain hop icmp ifconfig ip memory popmail route smtp start stop tcp udp"
ENVS= run help "$(for c in $withsubs; do echo "help $c"; done)
ax25
icmp
status" &

wait
has mail "mail: can't run mail (MAILER is not set; it names the mail program): No such file or directory"
has mailer "mail: can't run /nonexistent/bm (from MAILER): No such file or directory"

has netmask "netmask 0xffff0000"
has netmask "netmask 0xfffff000"
has netmask "ifconfig: ignored: extra words"
for bad in 255.0.255.0 255 1.2.3 /33 fffff0ff; do
    has netmask "Bad netmask $bad: give a contiguous mask as ffffff00, 255.255.255.0 or /24"
done
# Only the last good mask's network is routed, out of ax0.
grep -Eq '^10\.1\.2\.0 +24 +ax0' "$work/netmask.out" || { echo "FAIL: route of the /24"; cat "$work/netmask.out"; fail=1; }
[ "$(grep -Ec '^[0-9.]+ +[0-9]+ +ax0' "$work/netmask.out")" = 1 ] || { echo "FAIL: stale routes"; cat "$work/netmask.out"; fail=1; }

has silent "Off on every interface"
has silent "No route to 10.9.9.9"
has silent "Trying N0ZZ on port ax0..."
has silent "AX25 session 1 failed: Timeout"
# Each call T1 repeats is shown while connect waits, in order, before the failure.
grep -E 'Trying N0ZZ|calling again|session 1 failed' "$work/silent.out" | tr '\n' '|' |
    grep -q '^Trying N0ZZ on port ax0...|\*\*\* No answer, calling again (1 of 2)|\*\*\* No answer, calling again (2 of 2)|AX25 session 1 failed: Timeout' ||
    { echo "FAIL: silent: retries not shown in order"; cat "$work/silent.out"; fail=1; }
has noarp "No ARP reply from 10.1.2.9 on ax0"
has noarp "10.1.2.3: rtt"
lacks noarp "No ARP reply from 10.1.2.3"
[ "$(grep -c 'No ARP reply' "$work/noarp.out")" = 1 ] || { echo "FAIL: noarp: not said once"; cat "$work/noarp.out"; fail=1; }

for c in $withsubs; do
    awk -v c="zavo> help $c" '$0 == c { f = 1; next } /^zavo> / { f = 0 } f' "$work/help.out" |
        grep -q "Example: " || { echo "FAIL: help $c has no example"; fail=1; }
done
has help "Subcommands (alone, the command lists them):"
grep -A12 '^zavo> ax25$' "$work/help.out" | grep -q "mycall" || { echo "FAIL: bare ax25 lists nothing"; cat "$work/help.out"; fail=1; }
grep -A3 '^zavo> icmp$' "$work/help.out" | grep -q "timeexceed" || { echo "FAIL: bare icmp lists nothing"; fail=1; }
lacks help "drive C:"

exit $fail
