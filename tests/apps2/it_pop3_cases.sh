#!/usr/bin/env bash
# popmail against a scripted POP3 server: a RETR answered "-ERR" is skipped
# without DELE and the others stored; a kick while a poll runs starts no
# second one; the password asked for on the console when addserver has
# none, and not shown; a closed window keeps the timer going without a poll.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin pop3c
netns_tap "$TAP" 192.0.2.1/24
SLOG="$WORK/server.log"
: > "$SLOG"
nsx /usr/bin/python3 -u "$DRX_SRC/tests/apps2/pop3_fake_server.py" 192.0.2.1 110 "$SLOG" > "$WORK/srv.out" 2>&1 &
netns_track $!
for _ in $(seq 50); do grep -q ready "$WORK/srv.out" 2>/dev/null && break; sleep 0.1; done
# A window that is surely closed now: the hour after the present one.
h=$(( (10#$(date +%H) + 2) % 24 ))
win=$(printf '%02d:00-%02d:30' "$h" "$h")
drx_start "ip address 192.0.2.2
attach 3c500 $TAP 3 arpa ec0 5 1500 192.0.2.2
ifconfig ec0 netmask ffffff00
popmail trace 3
popmail lzw off"
sleep 1
kill -0 "$DRX_PID" || fail "drx did not start"
retry 10 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx not reachable"
SPOOL="$WORK/root/spool/mail"
logs() { cat "$WORK/root/logs/"* 2>/dev/null; }

drx_cmd "popmail addserver 192.0.2.1 pop3 inbox fred"
drx_wait "Enter POP password: " 5 || fail "no password prompt"
drx_cmd "typed-s3cret"
sleep 0.3
drx_cmd "popmail list"
drx_wait "^192\.0\.2\.1 +\(0/0\) POP3 fred" 5 || fail "server not registered after the prompt"
drx_cmd "popmail kick 192.0.2.1"
sleep 0.5
drx_cmd "popmail kick 192.0.2.1"   # during the slow greeting
drx_wait "New mail arrived for inbox from mailhost 192.0.2.1" 10 || fail "no new mail"
sleep 0.5
[ "$(grep -c '^CONNECT' "$SLOG")" -eq 1 ] || fail "a kick during the poll started another: $(cat "$SLOG")"
grep -qx "PASS typed-s3cret" "$SLOG" || fail "the typed password was not used"
grep -q "typed-s3cret" "$DRX_LOG" && fail "the typed password was shown"
logs | grep -q "s3cret" && fail "the password reached the log"
grep -qx "DELE 2" "$SLOG" && fail "a refused RETR was deleted"
grep -qx "DELE 1" "$SLOG" && grep -qx "DELE 3" "$SLOG" && grep -qx "QUIT" "$SLOG" || fail "server saw: $(cat "$SLOG")"
grep -qx "XLZW.*" "$SLOG" && fail "XLZW offered with pop lzw off"
[ "$(grep -c '^From POP3@' "$SPOOL/inbox.txt")" -eq 2 ] || fail "not two messages stored"
grep -qx "first body" "$SPOOL/inbox.txt" && grep -qx ".stuffed" "$SPOOL/inbox.txt" ||
    fail "bodies wrong: $(cat "$SPOOL/inbox.txt")"
grep -q "never sent" "$SPOOL/inbox.txt" && fail "the refused message was stored"

drx_cmd "popmail dropserver 192.0.2.1"
drx_cmd "popmail trace 2"
drx_cmd "popmail addserver 192.0.2.1 1 $win pop3 inbox wilma pw"
drx_cmd "popmail list"
drx_wait "^192\.0\.2\.1 +\([01]/1 $win\) POP3 wilma" 5 || fail "window not listed"
sleep 3
logs | grep -q "POP3 window to '192.0.2.1' not open" || fail "closed window not logged"
[ "$(grep -c '^CONNECT' "$SLOG")" -eq 1 ] || fail "a poll ran in a closed window"
drx_cmd "popmail dropserver 192.0.2"
drx_cmd "popmail list"
drx_cmd "popmail kick 192.0.2.1"
drx_wait "No such server enabled." 5 || fail "dropserver by prefix"
echo PASS
