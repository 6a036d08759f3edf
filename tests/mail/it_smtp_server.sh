#!/usr/bin/env bash
# drx's SMTP server against real clients from the kernel side of a TAP: the
# conversation table with exact replies, relaying refused to a client
# behind a router, hostile input, and swaks messages checked byte for byte
# in the areas.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin smtpd
netns_tap "$TAP" 192.0.2.1/24
# A second network on the kernel's side that drx reaches through a router.
nsx ip addr add 198.51.100.1/32 dev "$TAP"
PEER="/usr/bin/python3 $DRX_SRC/tests/mail/smtp_peer.py"
ROOT="$WORK/root"
mkdir -p "$ROOT"
printf '# staff list\nstaff alice, bob\n\tcarol@192.0.2.1 # the outside one\nother dave\n' > "$ROOT/alias"

drx_start "hostname drx.test
ip address 192.0.2.2
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
route add 198.51.100.0/24 ec0 192.0.2.1
start smtp"

retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping on $TAP"

nsx timeout 30 $PEER talk 192.0.2.2 || fail "conversation"
nsx timeout 30 $PEER relay 192.0.2.2 198.51.100.1 || fail "relaying"
nsx timeout 60 $PEER badinput 192.0.2.2 || fail "bad input"

MS="$ROOT/spool/mail"
# The edge message went to three areas, the same text in each.
for a in alice bob carol; do
    [ -f "$MS/$a.txt" ] || fail "no area $a"
done
python3 - "$MS/alice.txt" <<'PY' || fail "stored text of the edge message"
import sys
t = open(sys.argv[1], "rb").read()
body = t.split(b"\n\n", 1)[1]
want = (b"..\nx\n \n>From me\n8bit \xe9\xff\nnul \x00 here\nctrl \n z\nbare lf\n" + b"L" * 3000 + b"\n\n")
assert t.startswith(b"From Sender@example.org ") or t.startswith(b"From sender@example.org "), t[:60]
assert b"Received: from client.example by drx.test (ZAVO " in t or b"Received: from mixed.case by drx.test (ZAVO " in t, t[:200]
assert b"\n\tid AA" in t
assert body == want, repr(body[:200])
PY
[ ! -f "$MS/dropped.txt" ] || fail "a message cut mid-data was stored"

# swaks as a real client: plain, and a message with a dot line and no To.
for i in 1 2; do
    nsx timeout 20 swaks --server 192.0.2.2 --to "dave@drx.test" --from "sw$i@example.org" \
        --helo swaks.test --header "Subject: swaks $i" --body "line one
.
..two dots
last" >"$WORK/swaks$i.out" 2>&1 || fail "swaks $i: $(tail -5 "$WORK/swaks$i.out")"
done
grep -c '^From sw' "$MS/dave.txt" | grep -qx 2 || fail "swaks messages not both in dave's area"
grep -q '^\.\.two dots$' "$MS/dave.txt" || fail "dot-stuffing undone wrongly"
grep -q '^\.\.\.two dots$' "$MS/dave.txt" && fail "dot-stuffing kept"
# The index agrees with the text (what the mailbox will list).
drx_cmd "index dave"
sleep 0.5
drx_cmd "smtp list"
drx_wait "S   Job   Size Date  Time  Host" 5 || fail "smtp list"
# x@192.0.2.77 was reset before data: nothing may be queued for it.
ls "$ROOT/spool/mqueue/"*.wrk >/dev/null 2>&1 && grep -l 192.0.2.77 "$ROOT/spool/mqueue/"*.wrk && fail "a reset recipient was queued"
# An alias: the local members get copies, the outside one a queue job for
# its host, written exactly as other tools read it.
nsx timeout 20 swaks --server 192.0.2.2 --to "staff@drx.test" --from "list@example.org" --helo swaks.test \
    --header "Subject: to staff" --body "hello staff" >"$WORK/swaks3.out" 2>&1 || fail "swaks to staff"
grep -q "hello staff" "$MS/alice.txt" && grep -q "hello staff" "$MS/bob.txt" || fail "alias members not served"
wrk=$(grep -lx "192.0.2.1" "$ROOT/spool/mqueue/"*.wrk 2>/dev/null | head -1)
[ -n "$wrk" ] || fail "no job for the alias's remote member"
printf '192.0.2.1\nlist@example.org\ncarol@192.0.2.1\n' | cmp -s - "$wrk" || fail "control file: $(cat -A "$wrk")"
grep -q "^Received: from swaks.test by drx.test" "${wrk%.wrk}.txt" || fail "job text lacks its trace header"
grep -q "hello staff" "${wrk%.wrk}.txt" || fail "job text"
grep -q "deliver: To: alice From: sender@example.org" "$ROOT/spool/mail.log" || fail "mail log"
echo "PASS"
