#!/usr/bin/env bash
# The mailbox over TCP from the kernel's side of a TAP: logins good and bad,
# personal mail and bulletins through the mail queue into their areas, list,
# read, kill, read marks across sessions, new mail during a session, areas
# that must stay below the spool, hostile input, and a user who drops the
# connection in the middle of a message.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/mailbox/mbox_common.sh"
netns_begin mbtcp
netns_tap "$TAP" 192.0.2.1/24
mbox_start_node ""
SP=$WORK/root/spool
P='>\r\n'

# --- logins ---------------------------------------------------------------
mb e:'ZAVO \(drxtest\)' e:'login: ' s:fred e:'Password: ' s:secret \
   e:'\[ZAVO-[^]]*-IHM\$\]' e:'Welcome fred,' e:'to the drxtest TCP/IP Mailbox' \
   e:'Currently 1 user\.' e:'You have 0 messages\.' e:'Current msg# 1\.' \
   e:'\?,A,ALI,B,C,D,E,F,H,I,IH,IP,J,K,L,M,O,P,PI,R,S,T,U,V,W,X,Z >' \
   s:bye e:'Thank you fred,\r\nfor calling drxtest ZAVO\.' || fail "good login"

mb e:'login: ' s:fred e:'Password: ' s:wrong e:'Login incorrect' \
   e:'login: ' s:fred e:'Password: ' s:wrong2 e:'Login incorrect' \
   e:'login: ' s:'' w:0.5 || fail "bad passwords"
sleep 0.5
grep -q "192\.0\.2\.1.*MBOX login failed: fred" "$WORK/root/logs/"* || fail "failed login not logged with the peer"
grep -q "wrong" "$WORK/root/logs/"* && fail "a password reached the log"

# An excluded user is let go without a word.
out=$(mb e:'login: ' s:bad e:'Password: ' s:pw3 e:'ZAVO-' 2>&1) && fail "excluded user got in"
echo "$out" | grep -q "Welcome" && fail "excluded user saw the banner"

# A name that could not name an area is refused.
mb e:'login: ' s:'../etc' e:'Login incorrect' || fail "path as login name"

# A real telnet client: its option negotiation is answered, the password
# is not echoed, a session runs to "bye".
if command -v telnet >/dev/null; then
    TELNET_CMD="ip netns exec $NS telnet 192.0.2.2 23" timeout 40 python3 "$DRX_SRC/tests/mailbox/telnet_pty.py" \
        e:'login: ' s:fred e:'Password: ' s:'s3cr3t-not-shown' e:'Login incorrect' e:'login: ' s:fred \
        e:'Password: ' s:secret e:'Welcome fred' e:'Z >' s:'xp' e:'LINEMODE is now enabled' e:'Z >' \
        s:bye e:'for calling drxtest ZAVO' n:'s3cr3t-not-shown' || fail "session with telnet"
fi

# --- personal mail and the table -----------------------------------------
mb e:'login: ' s:fred e:'Password: ' s:secret e:"$P" \
   s:'sp bob' e:'Subject:' s:'first note' e:'Enter message\.  End with /EX or \^Z in first column \(\^A aborts\):' \
   s:'hello bob' s:'R:not a path line' s:'/ex' e:'Msg queued' e:"$P" \
   s:'sp bob' e:'Subject:' s:'second note' e:'Enter message' s:'text two' s:'/EX' e:'Msg queued' e:"$P" \
   s:'s bob zz' e:'S command syntax error - format is:' e:"$P" \
   s:'lmx' e:'Huh\?' e:"$P" \
   s:'dd' e:'Usage: D\[U\] <filename>' e:"$P" \
   s:'bye' || fail "sending"
area_has bob "second note" || fail "messages did not reach bob's area"
[ "$(grep -c '^From ' "$SP/mail/bob.txt")" = 2 ] || fail "bob's area should hold exactly two messages"

mb e:'login: ' s:bob e:'Password: ' s:pw2 e:'You have 2 messages  -  2 new\.' e:"$P" \
   s:'l' e:'Mail area: bob\r\n2 messages  -  2 new' \
   e:'St\.  #  TO            FROM     DATE   SIZE SUBJECT' \
   e:'> N   1 bob           fred     ' e:'first note' e:'  N   2 bob' e:"$P" \
   s:'xm 1' e:"$P" s:'la' e:'> N   1 bob' e:'--more--' r:'q' e:'\x08\x08' e:"$P" \
   s:'la' e:'> N   1 bob' e:'--more--' r:' ' e:'St\.  #  TO' e:'  N   2 bob' e:"$P" \
   s:'xm 20' e:"$P" \
   s:'r 1' e:'Message #1 \r\n' e:'From: fred@drxtest' e:'Subject: first note' e:'hello bob' e:"$P" \
   s:'3-1' e:'Huh\?|Invalid' e:"$P" \
   s:'r 3-1' e:'Invalid Message number 1' e:"$P" \
   s:'r 2-99' e:'Message #2' e:'Invalid Message number 3' e:"$P" \
   s:'k 0' e:'Invalid Message number 0' e:"$P" \
   s:'k 1' e:'Msg 1 Killed\.' e:"$P" \
   s:'ku 1' e:'Msg 1 Un-Killed\.' e:"$P" \
   s:'k 1' e:'Msg 1 Killed\.' e:"$P" \
   s:'bye' || fail "reading and killing"
sleep 0.3
[ "$(grep -c '^From ' "$SP/mail/bob.txt")" = 1 ] || fail "the killed message is still in the area"
grep -q "^Status: R" "$SP/mail/bob.txt" || fail "the read message has no Status header"

# --- new mail during a session -------------------------------------------
nsx timeout 30 $MBOX_CLIENT 192.0.2.2 23 e:'login: ' s:bob e:'Password: ' s:pw2 e:"$P" \
   w:3 s:'l' e:'You have new mail\. Please Kill when read!' e:"$P" s:'l' e:'third note' e:"$P" s:'bye' \
   > "$WORK/bob3.out" 2>&1 &
bobpid=$!
netns_track $bobpid
sleep 1
mb e:'login: ' s:joe e:'Password: ' s:pw4 e:"$P" s:'sp bob' e:'Subject:' s:'third note' \
   e:'Enter message' s:'hi' s:'/ex' e:'Msg queued' s:'bye' || fail "joe sends"
wait $bobpid || fail "new mail not shown after the next command: $(cat "$WORK/bob3.out")"

# --- bulletins, read marks, areas ----------------------------------------
mb e:'login: ' s:fred e:'Password: ' s:secret e:"$P" \
   s:'sb public' e:'Subject:' s:'bulletin one' e:'Enter message' s:'for all' s:'/ex' e:'Msg queued' e:"$P" \
   s:'a ..' e:'No such message area: \.\.' e:"$P" \
   s:'a ../../etc' e:'No such message area' e:"$P" \
   s:'a /etc/passwd' e:'No such message area' e:"$P" \
   s:'a' e:'Current message area is: fred' e:'Available areas are:' e:'public\r\n' e:'Type AF to get description' e:"$P" \
   s:'af' e:'Your private mail area' e:'General bulletins' e:"$P" \
   s:'bye' || fail "bulletin and areas"
area_has public "bulletin one" || fail "bulletin not in the public area"
ls "$SP/mail" | grep -qv -e '\.txt$' -e '\.ind$' -e '\.usr$' -e '\.inf$' && fail "unexpected files: $(ls "$SP/mail")"
[ -e "$WORK/root/etc" ] && fail "an area escaped the spool"

mb e:'login: ' s:bob e:'Password: ' s:pw2 e:"$P" s:'a public' e:'public: 1 message -  1 new\.' e:"$P" \
   s:'r 1' e:'bulletin one' e:"$P" s:'bye' || fail "bob reads the bulletin"
grep -q "^bob 1$" "$SP/mail/public.usr" || fail "read mark not saved: $(cat "$SP/mail/public.usr")"
mb e:'login: ' s:bob e:'Password: ' s:pw2 e:"$P" s:'a public' e:'public: 1 message -  0 new\.' e:"$P" \
   s:'la' e:' Y   1 ' e:"$P" s:'bye' || fail "read mark across sessions"

# --- permissions and BBS mode --------------------------------------------
mb e:'login: ' s:only e:'Password: ' s:pw5 e:"$P" s:'sp bob' e:"Sorry, only mail to 'sysop' allowed!" e:"$P" \
   s:'bye' || fail "sysop-only user"
printf 'DUP1_OTHER stuff\n' > "$SP/history"
mb e:'login: ' s:n0bbs e:'Password: ' s:bbspw e:'\[ZAVO-' e:'>\r\n' \
   s:'[FBB-7.00-ABFHM$]' e:'>\r\n' \
   s:'sb all @ ww < n0bbs' e:'NO - No BID!' e:'>\r\n' \
   s:'sb public < n0bbs $dup1_other' e:'NO - Already have dup1_other' e:'>\r\n' \
   s:'sb public < n0bbs $X_DRXTE' e:'NO - Already have x_drxte' e:'>\r\n' \
   s:'sb public < n0bbs $NEW42' e:'OK\r\n' s:'from a bbs' s:'bbs text' s:'/ex' e:'>\r\n' \
   s:'bye' || fail "BBS session"
area_has public "from a bbs" || fail "BBS bulletin not delivered"
grep -q "Message-Id: <new42@n0bbs.bbs>" "$SP/mail/public.txt" || fail "BID not in the Message-Id"
grep -q "X-BBS-Msg-Type: B" "$SP/mail/public.txt" || fail "message type header"

# --- hostile input -------------------------------------------------------
long=$(head -c 10000 /dev/zero | tr '\0' 'k')
storm=$(python3 -c 'import sys; sys.stdout.write("\\xff\\xfd\\x18" * 400 + "\\xff\\xfa\\x18" + "x" * 300 + "\\xff\\xf0")')
mb e:'login: ' s:fred e:'Password: ' s:secret e:"$P" \
   s:"$long" e:'Line too long\.' e:"$P" \
   r:"$storm" s:'l' e:'No messages' e:"$P" \
   s:'\x00\x01\x02\x1b[2J?' e:"$P" \
   s:'sp bob' e:'Subject:' s:'long body' e:'Enter message' s:"$long" s:'\x07bell\x00nul' s:'/ex' e:'Msg queued' e:"$P" \
   s:'bye' || fail "hostile input"
area_has bob "long body" || fail "long message not delivered"
python3 - "$SP/mail/bob.txt" <<'PY' || fail "the long line was not kept whole"
import sys
t = open(sys.argv[1], "rb").read()
assert b"k" * 10000 in t, "10000 characters in a row"
PY

# --- a user who goes away mid-message ------------------------------------
before=$(grep -c '^From ' "$SP/mail/bob.txt")
mb e:'login: ' s:fred e:'Password: ' s:secret e:"$P" s:'sp bob' e:'Subject:' s:'torn message' \
   e:'Enter message' s:'half of it' w:0.3 x: || fail "torn client"
sleep 2
grep -q "torn message" "$SP/mail/bob.txt" && fail "a torn message reached the area"
[ "$(grep -c '^From ' "$SP/mail/bob.txt")" = "$before" ] || fail "area changed after a torn message"
ls "$SP/mqueue" | grep -q '\.wrk$' && fail "a job stayed in the queue"
grep -rl "torn message" "$SP/mqueue" && fail "a torn message is in the queue"

drx_cmd "index bob"
sleep 1
python3 "$DRX_SRC/tests/mailbox/area_check.py" "$SP/mail" || fail "areas and indexes disagree"
echo PASS
