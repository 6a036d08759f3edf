#!/usr/bin/env bash
# The remote control server against a kernel UDP client sending the exact
# datagrams (no key, wrong key, key with a NUL, short, oversized, unknown,
# kicks), then a good reset (the node starts again) and a good exit; and
# drx's own "remote" stopping a second node across the kernel's routing.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin remote
TAPA="${TAP:0:13}a"
TAPB="${TAP:0:13}b"
netns_tap "$TAPA" 192.0.2.1/24
netns_tap "$TAPB" 198.51.100.1/24
nsx sysctl -qw net.ipv4.ip_forward=1
send() { nsx /usr/bin/python3 "$DRX_SRC/tests/apps2/remote_send.py" "$@"; }
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
logs() { cat "$WORK/$1/logs/"* 2>/dev/null; }

drx_start "ip address 198.51.100.2
attach 3c500 $TAPB 3 arpa ec0 5 1500 198.51.100.2
ifconfig ec0 netmask ffffff00
route add default ec0 198.51.100.1
remote -s hunter
start remote 1234" "$NS" nodeb
B_PID=$DRX_PID; B_LOG=$DRX_LOG; exec {B_IN}>&$DRX_IN
drx_start "ip address 192.0.2.2
attach 3c500 $TAPA 3 arpa ec0 5 1500 192.0.2.2
ifconfig ec0 netmask ffffff00
route add default ec0 192.0.2.1
remote -s sekret
start remote"
sleep 1
kill -0 "$DRX_PID" && kill -0 "$B_PID" || fail "a node did not start"
retry 10 nsx ping -c 1 -W 1 192.0.2.2 || fail "node A not reachable"
retry 10 nsx ping -c 1 -W 1 198.51.100.2 || fail "node B not reachable"

# Refused or ignored, one row each; the node must still be running after.
key=$(hex sekret)
send 192.0.2.2 1234 40001 01 02 || fail "send"
send 192.0.2.2 1234 40002 "02$(hex sekreT)" "01$(hex sekre)" "02${key}00" || fail "send"
send 192.0.2.2 1234 40003 "" "09${key}" || fail "send"
send 192.0.2.2 1234 40004 "02${key}$(printf "%02800d" 0)" || fail "send"
send 192.0.2.2 1234 40005 03 "03c6336402" || fail "send"
sleep 1
kill -0 "$DRX_PID" || fail "node A ended on a refused datagram"
L=$(logs root)
for want in "Remote reset 192.0.2.1:40001 PASSWORD FAIL" "Remote exit 192.0.2.1:40001 PASSWORD FAIL" \
            "Remote exit 192.0.2.1:40002 PASSWORD FAIL" "Remote reset 192.0.2.1:40002 PASSWORD FAIL" \
            "Remote exit 192.0.2.1:40004 PASSWORD FAIL" \
            "Remote kick by 192.0.2.1:40005 for host 192.0.2.1" \
            "Remote kick by 192.0.2.1:40005 for host 198.51.100.2"; do
    grep -qF -- "$want" <<<"$L" || fail "log lacks '$want'"
done
[ "$(grep -c 'Remote exit 192.0.2.1:40002 PASSWORD FAIL' <<<"$L")" -eq 2 ] || fail "both bad exit keys logged"
grep -q "40003" <<<"$L" && fail "an empty or unknown datagram was logged"
grep -q "sekret" <<<"$L" && fail "the password reached the log"

# "start remote" again does nothing: one listener.
drx_cmd "start remote"
drx_cmd "ps"
drx_wait "Remote listener" 5 || fail "no listener in ps"
sleep 0.5
[ "$(grep -c 'Remote listener' "$DRX_LOG")" -eq 1 ] || fail "a second listener was started"

# The good key resets the node (it runs its start-up again in the same
# process) and then ends it.
send 192.0.2.2 1234 40006 "01${key}" || fail "send"
for _ in $(seq 50); do [ "$(logs root | grep -c 'was started')" -ge 2 ] && break; sleep 0.2; done
[ "$(logs root | grep -c 'was started')" -ge 2 ] || fail "no restart after a good reset"
grep -qF "Remote reset 192.0.2.1:40006 " <<<"$(logs root)" || fail "good reset not logged"
kill -0 "$DRX_PID" || fail "node A gone after reset"
retry 10 nsx ping -c 1 -W 1 192.0.2.2 || fail "node A not back after reset"
sleep 1   # its remote server is started by the start-up file again

# Node A's own client stops node B, first with a wrong key.
drx_cmd "remote -k wrong 198.51.100.2 exit"
for _ in $(seq 30); do logs nodeb | grep -q "PASSWORD FAIL" && break; sleep 0.2; done
logs nodeb | grep -qF "Remote exit 192.0.2.2:" || fail "node B did not log the refused exit"
kill -0 "$B_PID" || fail "node B exited on a wrong key"
drx_cmd "remote -a 10.0.0.7 198.51.100.2 kick"
for _ in $(seq 30); do logs nodeb | grep -q "for host 10.0.0.7" && break; sleep 0.2; done
logs nodeb | grep -q "Remote kick by 192.0.2.2:[0-9]* for host 10.0.0.7" || fail "kick with an address"
drx_cmd "remote -k hunter 198.51.100.2 exit"
for _ in $(seq 50); do kill -0 "$B_PID" 2>/dev/null || break; sleep 0.2; done
kill -0 "$B_PID" 2>/dev/null && fail "node B still running after the right key"
wait "$B_PID"; rc=$?
[ "$rc" -eq 0 ] || fail "node B ended with $rc"
logs nodeb | grep -q "ZAVO was stopped" || fail "node B did not stop in order"

send 192.0.2.2 1234 40007 "02${key}" || fail "send"
for _ in $(seq 50); do kill -0 "$DRX_PID" 2>/dev/null || break; sleep 0.2; done
kill -0 "$DRX_PID" 2>/dev/null && fail "node A still running after a good exit"
echo PASS
