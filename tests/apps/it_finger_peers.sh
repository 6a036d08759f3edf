#!/usr/bin/env bash
# Debian's finger client against drx's finger server, and drx's finger
# client against a small RFC 1288 server, over a TAP in a namespace.  The
# server answers only from the finger directory, the finger database and
# its status topics: names that would leave the directory, device names
# and links are refused.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
command -v finger >/dev/null || netns_skip "no finger client (scripts/setup installs it)"
netns_begin finger
netns_tap "$TAP" 192.0.2.1/24

root="$WORK/root"
mkdir -p "$root/finger"
printf 'Alice is away until Monday.\n' > "$root/finger/alice"
printf 'bob Bob Builder, room 12\ncarol Carol\n' > "$root/finger/dbase.dat"
printf 'TOPSECRET\n' > "$root/secret.txt"
ln -s ../secret.txt "$root/finger/evil"
mkfifo "$root/finger/stuck"

drx_start "ip address 192.0.2.2
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
start finger"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping on $TAP"

# query | text the reply must hold (a regular expression)
cases=(
    "alice|Alice is away until Monday\."
    "bob|bob Bob Builder, room 12"
    "nobody|No user info for nobody"
    "../autoexec.drx|Invalid user name \.\./autoexec\.drx"
    "..|Invalid user name \.\."
    "/etc/passwd|Invalid user name /etc/passwd"
    "con|Invalid user name con"
    "evil|No user info for evil"
    "stuck|No user info for stuck"
    "SoCkEt|S#  Type    PCB  Remote socket"
    "socket extra|No user info for socket extra"
)
for c in "${cases[@]}"; do
    q=${c%%|*}
    want=${c#*|}
    out=$(nsx timeout 10 finger "$q@192.0.2.2" 2>&1)
    grep -Eq "$want" <<<"$out" || fail "finger '$q': want /$want/, got: $out"
    grep -q "TOPSECRET\|ip address 192" <<<"$out" && fail "finger '$q' revealed a file outside the finger directory"
done
# The verbose form of RFC 1288 ("/W alice", finger -l) is the same answer.
out=$(nsx timeout 10 finger -l "alice@192.0.2.2" 2>&1)
grep -q "Alice is away" <<<"$out" || fail "finger -l: $out"
# An empty query lists the finger files.
out=$(nsx timeout 10 finger "@192.0.2.2" 2>&1)
grep -q "Known users on this system:" <<<"$out" || fail "empty query: $out"
for n in alice dbase.dat evil; do grep -q "^$n\$" <<<"$out" || fail "empty query does not list $n: $out"; done
grep -q "open Finger" "$root"/logs/* || fail "finger connection not logged"
grep -q "close Finger" "$root"/logs/* || fail "end of finger connection not logged"

# drx's client: two users at the test's server, a host that does not
# resolve, one local user (the node's own server over the loopback), and a
# connection refused once the server has gone.
log="$WORK/queries"
nsx /usr/bin/python3 "$DRX_SRC/tests/apps/fingerd_peer.py" 79 "$log" 2 &
fp=$!
netns_track $fp
sleep 0.5
drx_cmd "finger alice@192.0.2.1 carol@192.0.2.1 bob@no.such.host alice"
drx_wait "alice@localhost -- trying 127\.0\.0\.1:finger" 10 || fail "local finger not tried"
drx_wait "Alice is away until Monday" 10 || fail "local finger not answered"
grep -q "alice@192\.0\.2\.1 -- Resolving 192\.0\.2\.1\.\.\. trying 192\.0\.2\.1:finger" "$DRX_LOG" \
    || fail "first query's header line"
grep -q "^Login: alice" "$DRX_LOG" || fail "reply to the first query not shown"
grep -q "^Login: carol" "$DRX_LOG" || fail "reply to the second query not shown"
grep -q "screen kept" "$DRX_LOG" || fail "reply text after controls lost"
grep -q $'\x1b\\[2J' "$DRX_LOG" && fail "terminal controls of a reply reached the screen"
grep -q "Host no\.such\.host unknown" "$DRX_LOG" || fail "unknown host not reported"
for _ in $(seq 50); do kill -0 $fp 2>/dev/null || break; sleep 0.1; done
[ "$(cat "$log")" = "b'alice\\r\\n'
b'carol\\r\\n'" ] || fail "queries as the server got them: $(cat "$log")"
drx_cmd "finger x@192.0.2.1"
drx_wait "trying 192\.0\.2\.1:finger -- Connect failed: " 10 || fail "refused connection not reported"

# Nothing is left: no finger session, no TCP socket, no server process.
sleep 0.5
drx_cmd "session"
drx_cmd "ps"
drx_cmd "socket"
drx_cmd "hostname done"
drx_cmd "hostname"
drx_wait "^done$" 5 || fail "console does not answer"
tail=$(awk '/zavo> session$/ {buf = ""} {buf = buf $0 "\n"} END {printf "%s", buf}' "$DRX_LOG")
grep -Eq "Finger +[0-9]|FINGER Server|^ *[0-9]+ +TCP " <<<"$tail" && fail "left behind: $tail"
echo "PASS"
