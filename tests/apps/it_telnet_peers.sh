#!/usr/bin/env bash
# drx's telnet client against a kernel-side telnetd that negotiates options,
# and Debian's telnet client against drx's ttylink server, over a TAP in a
# namespace.  Sessions end from either side and leave no session, process
# or socket behind.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
command -v telnet >/dev/null || netns_skip "no telnet client (scripts/setup installs it)"
netns_begin telnet
netns_tap "$TAP" 192.0.2.1/24
PEER="/usr/bin/python3 $DRX_SRC/tests/apps/telnetd_peer.py"
F10=$'\033[21~'

drx_start "ip address 192.0.2.2
hostname drxtest
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
start ttylink"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping on $TAP"

# Counts drx's sockets and helper processes after the listing commands, so
# that what a session leaves behind shows up.
mark=0
leftovers() {
    mark=$((mark + 1))
    drx_cmd "session"
    drx_cmd "ps"
    drx_cmd "socket"
    drx_cmd "hostname mark$mark"
    drx_cmd "hostname"
    drx_wait "^mark$mark\$" 5 || fail "console does not answer"
    drx_cmd "hostname drxtest"
    local tail
    tail=$(awk -v m="hostname mark$mark" 'index($0, m) {exit} {buf = buf $0 "\n"} /zavo> session$/ {buf = ""} END {printf "%s", buf}' "$DRX_LOG")
    if grep -Eq 'tel_out|TTYLINK Server|Telnet +[0-9]' <<<"$tail"; then
        fail "left behind after the session ended: $(grep -E 'tel_out|TTYLINK|Telnet' <<<"$tail")"
    fi
    if grep -Eq '^ *[0-9]+ +TCP ' <<<"$tail"; then
        fail "a TCP socket is left: $(grep -E '^ *[0-9]+ +TCP ' <<<"$tail")"
    fi
}

# Sessions that are not shown print their end where no one sees it in
# plain mode: wait for the session list to empty instead.
wait_gone() {
    local i last
    for i in $(seq 20); do
        mark=$((mark + 1))
        drx_cmd "session"
        drx_cmd "hostname mark$mark"
        drx_cmd "hostname"
        drx_wait "^mark$mark\$" 5 || fail "console does not answer"
        drx_cmd "hostname drxtest"
        last=$(awk -v m="hostname mark$mark" 'index($0, m) {exit} {buf = buf $0 "\n"} /zavo> session$/ {buf = ""} END {printf "%s", buf}' "$DRX_LOG")
        grep -Eq 'Telnet +[0-9]' <<<"$last" || return 0
        sleep 0.5
    done
    fail "$1: session still there"
}

# 1. Option negotiation with a telnetd, the port word "tel", IAC IAC, remote
#    echo on and off, and the server ending the connection.
nsx $PEER negotiate 23 "$WORK/neg.res" &
netns_track $!
sleep 0.5
drx_cmd "telnet 192.0.2.1 tel"
drx_wait "Trying 192\.0\.2\.1:telnet\.\.\." 5 || fail "no Trying line for port 23"
drx_wait "Telnet session 1 connected to 192\.0\.2\.1" 5 || fail "telnet did not connect"
drx_wait "type a line" 8 || fail "no text from the telnetd"
drx_cmd "first line"
drx_wait "echo on" 8 || fail "remote echo not reached"
drx_cmd "ls -l"
drx_wait "<ls -l>" 8 || fail "line typed in remote-echo mode not sent whole"
drx_wait "echo off" 8 || fail "echo off not reached"
drx_cmd "last line"
drx_wait "Telnet session 1 closed: " 10 || fail "end of connection from the server not reported"
wait_result() {
    for _ in $(seq 100); do [ -s "$1" ] && break; sleep 0.1; done
    [ "$(cat "$1" 2>/dev/null)" = "PASS" ] || fail "$2: $(cat "$1" 2>/dev/null)"
}
wait_result "$WORK/neg.res" "negotiation"
grep -q "Welcome" "$DRX_LOG" || fail "greeting not shown"
# One character 255 between the words: the console shows it in its own
# encoding (the PC character, as U+00A0 in UTF-8 or a blank in ASCII), so
# what counts is that IAC IAC became one character, not two.
grep -qE $'^byte (\xff|\xc2\xa0| ) here\r?$' "$DRX_LOG" || fail "IAC IAC not shown as the character 255"
leftovers

# 2. The settings, a refused echo offer, eol null, and the operator closing.
drx_cmd "echo refuse"
drx_cmd "echo"
drx_wait "^Refuse$" 5 || fail "echo setting not shown"
drx_cmd "eol x"
drx_wait "^Usage: eol \[standard\|null\]$" 5 || fail "eol usage"
drx_cmd "eol null"
drx_cmd "eol"
drx_wait "^null$" 5 || fail "eol setting not shown"
nsx $PEER refuse 2323 "$WORK/ref.res" &
netns_track $!
sleep 0.5
drx_cmd "telnet 192.0.2.1 2323"
drx_wait "login: " 8 || fail "prompt without a newline not shown"
drx_cmd "abc"
sleep 1
drx_cmd "${F10}close 1"
wait_gone "closed by the operator"
wait_result "$WORK/ref.res" "refused echo and eol null"
drx_cmd "echo accept"
drx_cmd "eol standard"
leftovers

# 3. xconvers: port 3601 with compression, then a reset by the operator.
nsx $PEER record 3601 "$WORK/xc.bytes" &
xc=$!
netns_track $xc
sleep 0.5
drx_cmd "telnet 192.0.2.1 xconvers"
drx_wait "Trying 192\.0\.2\.1:(3601|xconvers)\.\.\." 5 || fail "xconvers is not port 3601"
drx_wait "Telnet session 1 connected" 5 || fail "no connection to 3601"
drx_cmd "hello hello hello hello hello"
sleep 1
drx_cmd "${F10}reset 1"
wait_gone "reset by the operator"
for _ in $(seq 100); do kill -0 $xc 2>/dev/null || break; sleep 0.1; done
[ -s "$WORK/xc.bytes" ] || fail "nothing reached port 3601"
grep -q "hello hello" "$WORK/xc.bytes" && fail "port 3601 got plain text, not the compressed stream"
leftovers

# 4. Failures are reported in the session.
drx_cmd "telnet 192.0.2.1 4444"
drx_wait "Telnet session 1 failed: .* errno [0-9]+" 10 || fail "refused connection not reported"
drx_cmd "telnet no.such.host"
drx_wait "Unknown host no\.such\.host" 5 || fail "unknown host not reported"
leftovers

# 5. Debian's telnet calls drx's ttylink server: greeting, both directions,
#    and the caller hanging up.
mkfifo "$WORK/t1.in"
nsx telnet 192.0.2.2 87 <"$WORK/t1.in" >"$WORK/t1.out" 2>&1 &
netns_track $!
exec {T1}>"$WORK/t1.in"
drx_wait "Incoming Telnet session 1 from 192\.0\.2\.1:[0-9]+ on " 8 || fail "no incoming ttylink session"
for _ in $(seq 50); do grep -q "Welcome to TTY-Link at drxtest" "$WORK/t1.out" && break; sleep 0.1; done
grep -q "Welcome to TTY-Link at drxtest" "$WORK/t1.out" || fail "caller got no greeting: $(cat "$WORK/t1.out")"
drx_cmd "hello caller"
for _ in $(seq 50); do grep -q "hello caller" "$WORK/t1.out" && break; sleep 0.1; done
grep -q "hello caller" "$WORK/t1.out" || fail "operator's line did not reach the caller"
echo "hi sysop" >&$T1
drx_wait "hi sysop" 5 || fail "caller's line not shown"
sleep 0.5
exec {T1}>&-
drx_wait "Telnet session 1 closed: " 10 || fail "caller hanging up not noticed"
grep -q "open Telnet" "$WORK"/root/logs/* || fail "ttylink connection not logged"
leftovers

# 6. The operator ends a ttylink call.
(sleep 6) | nsx telnet 192.0.2.2 87 >"$WORK/t2.out" 2>&1 &
netns_track $!
drx_wait "Incoming Telnet session 1 from" 8 || fail "second caller not seen"
sleep 0.5
drx_cmd "${F10}close 1"
wait_gone "ttylink closed by the operator"
for _ in $(seq 50); do grep -q "closed by foreign host" "$WORK/t2.out" && break; sleep 0.1; done
grep -q "closed by foreign host" "$WORK/t2.out" || fail "caller not disconnected: $(cat "$WORK/t2.out")"
leftovers

# 7. Unattended: the caller is told and disconnected, no session made.
drx_cmd "attended off"
(sleep 4) | nsx timeout 8 telnet 192.0.2.2 87 >"$WORK/t3.out" 2>&1
grep -q "Sysop is busy. Try again later." "$WORK/t3.out" || fail "unattended caller: $(cat "$WORK/t3.out")"
grep -q "closed by foreign host" "$WORK/t3.out" || fail "unattended caller not disconnected"
grep -q "Incoming Telnet session" <(tail -n 20 "$DRX_LOG") && fail "a session was made while unattended"
drx_cmd "attended on"

# 8. drx's ttylink to its own server: two sessions on one node, split
#    screen on the calling side, and both go when one side resets.
drx_cmd "ttylink 127.0.0.1"
drx_wait "Telnet session 1 connected to 127\.0\.0\.1" 5 || fail "ttylink to itself"
drx_wait "Incoming Telnet session 2 from 127\.0\.0\.1" 5 || fail "own ttylink server did not answer"
drx_cmd "${F10}reset 1"
wait_gone "ttylink to itself reset"
leftovers
echo "PASS"
