#!/usr/bin/env bash
# look at a socket of a live TCP connection: the line the kernel's client
# sends shows in the look session; the refusals (no such socket, the
# console's own socket, a socket already watched); the session ends when
# the connection closes, and a later look at a new connection works again.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin look
netns_tap "$TAP" 192.0.2.1/24
export DRX_TEST_SERVICES="source:19"
drx_start "ip address 192.0.2.2
attach 3c500 $TAP 3 arpa ec0 5 1500 192.0.2.2
ifconfig ec0 netmask ffffff00"
sleep 1
kill -0 "$DRX_PID" || fail "drx did not start"
retry 10 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx not reachable"
F10() { printf '\033[21~' >&"$DRX_IN"; sleep 0.3; }

drx_cmd "look 999"
drx_wait "User socket error!" 5 || fail "look at no socket"
drx_cmd "look 129"
drx_wait "Can not look at myself!" 5 || fail "look at the console's own socket"

# A client that connects, waits for the look, then sends its line.
client() {   # client FIFO: connects to the source service, sends what FIFO gives
    nsx /usr/bin/python3 - "$1" <<'PY' &
import socket, sys
s = socket.create_connection(("192.0.2.2", 19), timeout=10)
with open(sys.argv[1]) as f:
    line = f.readline()
s.sendall(line.encode())
got = b""
while len(got) < int(line):
    d = s.recv(4096)
    if not d:
        break
    got += d
s.close()
PY
    netns_track $!
}
for round in 1 2; do
    mkfifo "$WORK/go$round"
    exec {GO}<>"$WORK/go$round"
    client "$WORK/go$round"
    : > "$WORK/sock.out"
    for _ in $(seq 30); do
        drx_cmd "socket"
        sleep 0.3
        row=$(grep -E "^ *[0-9]+ +TCP .*192\.0\.2\.1:" "$DRX_LOG" | tail -1)
        n=$(awk '{print $1}' <<<"$row")
        peer=$(awk '{print $4}' <<<"$row")
        [ -n "$n" ] && [ "$peer" != "${last_peer:-}" ] && break
        n=
    done
    [ -n "$n" ] || fail "no TCP socket for the client"
    last_peer=$peer
    drx_cmd "look $n"
    drx_wait "Look session [0-9]+ looking at $n" 5 || fail "look did not start"
    drx_cmd "/?"
    drx_wait "<Cmds>: /c-chat /m-msg /q-quit" 5 || fail "no look help"
    if [ "$round" = 1 ]; then
        F10
        drx_cmd "look $n"
        drx_wait "Already looking at $n" 5 || fail "a second looker was allowed"
        printf '\033OP' >&"$DRX_IN"   # F1: back to the look session
        sleep 0.3
    fi
    if [ "$round" = 2 ]; then
        # "/q" ends the look and leaves the socket unwatched: a new look
        # at the same connection is allowed.
        drx_cmd "/q"
        drx_wait "Look session [0-9]+ closed: EOF" 5 || fail "/q did not end the look"
        mark=$(wc -l < "$DRX_LOG")
        drx_cmd "socket"
        sleep 0.5
        tail -n +"$mark" "$DRX_LOG" | grep -Eq "^ *$n +TCP .*$peer" || fail "/q closed the watched connection"
        drx_cmd "look $n"
        for _ in $(seq 30); do [ "$(grep -c "looking at $n\$" "$DRX_LOG")" -ge 3 ] && break; sleep 0.1; done
        [ "$(grep -c "looking at $n\$" "$DRX_LOG")" -ge 3 ] || fail "no second look after /q"
    fi
    echo 26 >&"$GO"
    drx_wait "^26" 5 || drx_wait "26$" 2 || fail "the client's line did not show in the look session"
    drx_wait "Look session [0-9]+ closed: " 10 || fail "look did not end with the connection"
    # The log holds the earlier rounds' lines too: wait for this round's own.
    want=$((round == 2 ? 3 : 1))
    for _ in $(seq 100); do [ "$(grep -c 'Look session [0-9]* closed: ' "$DRX_LOG")" -ge $want ] && break; sleep 0.1; done
    [ "$(grep -c 'Look session [0-9]* closed: ' "$DRX_LOG")" -eq $want ] || fail "round $round did not end"
    exec {GO}>&-
done
drx_cmd "ps"
sleep 0.5
tail -n 12 "$DRX_LOG" | grep -Eq " look$" && fail "a look process is left"
echo PASS
