#!/usr/bin/env bash
# What the finger server says of mailbox users, asked with Debian's finger
# client: a user's record (how and when the user last came, where the user
# can be reached), a name the mailbox never saw, and with an empty query
# the users logged in now.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/mailbox/mbox_common.sh"
command -v finger >/dev/null || netns_skip "no finger client (scripts/setup installs it)"
netns_begin mbfing
netns_tap "$TAP" 192.0.2.1/24
mkdir -p "$WORK/root/finger"
printf 'Carol writes on Tuesdays.\n' > "$WORK/root/finger/carol"
mkdir -p "$WORK/root/spool"
# A hand-made record with a registered name and both addresses, one with
# neither, and a line of garbage.
when=1700000000
printf '%s\n' "carol $when M20 A X -nCarol -hN0BBS.#NCA.CA.USA -ecarol@ampr.org CA" \
    "dave $when M20 A -n -h -e CT" '@@@ ### !!!' > "$WORK/root/spool/users.dat"
mbox_start_node "start finger"
stamp=$(date -d @$when '+%a %b %e %H:%M:%S %Y')

out=$(nsx timeout 10 finger carol@192.0.2.2 2>&1)
for want in "carol last connected via AX\.25 on $stamp" "Carol can be reached at:" \
    "AX\.25 BBS: N0BBS\.#NCA\.CA\.USA" "Amprnet:  carol@ampr\.org" "Carol writes on Tuesdays\."; do
    grep -Eq "$want" <<<"$out" || fail "finger carol: want /$want/, got: $out"
done
out=$(nsx timeout 10 finger dave@192.0.2.2 2>&1)
grep -q "dave last connected via TELNET on $stamp" <<<"$out" || fail "finger dave: $out"
grep -q "can be reached" <<<"$out" && fail "finger dave: no address registered, yet: $out"
out=$(nsx timeout 10 finger erin@192.0.2.2 2>&1)
grep -q "erin never connected" <<<"$out" || fail "finger erin: $out"
grep -q "No user info for erin" <<<"$out" || fail "finger erin, the finger files: $out"

# fred stays logged in while the node is fingered.
mb e:'login: ' s:fred e:'Password: ' s:secret e:'>\r\n' w:4 s:bye &
held=$!
netns_track $held
sleep 1.5
out=$(nsx timeout 10 finger @192.0.2.2 2>&1)
grep -q "Known users on this system:" <<<"$out" || fail "empty query, the finger files: $out"
grep -Eq "Telnet   \(fred @ 192\.0\.2\.1\) +-> Idle" <<<"$out" || fail "empty query, the mailbox users: $out"
wait $held || fail "fred's session"
# After bye the record holds fred, reached over TCP.
out=$(nsx timeout 10 finger fred@192.0.2.2 2>&1)
grep -q "fred last connected via TELNET on " <<<"$out" || fail "finger fred after logout: $out"
echo PASS
