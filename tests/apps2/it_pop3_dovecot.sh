#!/usr/bin/env bash
# popmail against Debian's dovecot in the test's namespace, with its own
# configuration and Maildirs: messages fetched into local areas byte for
# byte (dot-stuffing undone, "From " lines quoted), the server's copies gone
# only after QUIT; an empty mailbox; a wrong password; and a server that
# drops the connection mid-message, which leaves the local area as it was
# and every message on the server.  The password never reaches a log.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
[ -x /usr/sbin/dovecot ] || netns_skip "dovecot-pop3d not installed"
netns_begin pop3
netns_tap "$TAP" 192.0.2.1/24
D="$WORK/dovecot"
mkdir -p "$D/run" "$D/state"
PASSWORD='Pa55-w0rd-xyz'
for u in alice bob carol; do
    printf '%s:{PLAIN}%s\n' "$u" "$PASSWORD" >> "$D/passwd"
    mkdir -p "$D/home/$u/Maildir/"{cur,new,tmp}
done
cat > "$D/dovecot.conf" <<CONF
base_dir = $D/run
state_dir = $D/state
log_path = $D/dovecot.log
protocols = pop3
listen = 192.0.2.1, 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
default_internal_user = dovecot
default_login_user = dovenull
auth_failure_delay = 0
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $D/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$D/home/%u
}
service pop3-login {
  inet_listener pop3 {
    port = 110
  }
}
CONF
chmod 755 "$WORK" "$D"
msg() {   # msg USER NAME: a message file in the user's new/ from standard input
    cat > "$D/home/$1/Maildir/new/$2.host"
}
msg alice 1 <<'M'
From: carol@example.org
To: alice@example.org
Subject: first

Hello Alice.
M
{
    printf 'From: bob@example.org\nTo: alice@example.org\nSubject: dots and From\n\n'
    printf '.hidden line starts with a dot\n..two dots\n.\nThat line above was one dot.\n'
    printf 'From the desk of Bob\n'
    head -c 1500 /dev/zero | tr '\0' 'x'; printf '\n'
    printf 'last line\n'
} | msg alice 2
msg alice 3 <<'M'
From: dave@example.org
Subject: third

From here on.
M
msg carol 1 <<'M'
Subject: carol one

one
M
msg carol 2 <<'M'
Subject: carol two

two two two two two two two two two two two two two two two two two two
two two two two two two two two two two two two two two two two two two
M
cp -a "$D/home/alice/Maildir/new" "$WORK/alice-orig"
chown -R nobody:nogroup "$D/home"

nsx /usr/sbin/dovecot -F -c "$D/dovecot.conf" > "$D/stdout" 2>&1 &
netns_track $!
for _ in $(seq 50); do nsx bash -c 'exec 3<>/dev/tcp/192.0.2.1/110' 2>/dev/null && break; sleep 0.1; done

drx_start "ip address 192.0.2.2
hostname drx.test
attach 3c500 $TAP 3 arpa ec0 5 1500 192.0.2.2
ifconfig ec0 netmask ffffff00
popmail trace 4
popmail addserver 192.0.2.1 pop3 alice alice $PASSWORD
popmail addserver 192.0.2.1 pop3 bobarea bob $PASSWORD
popmail addserver 192.0.2.1 pop3 alice carol wrong-password"
sleep 1
kill -0 "$DRX_PID" || fail "drx did not start"
retry 10 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx not reachable"
SPOOL="$WORK/root/spool/mail"
logs() { cat "$WORK/root/logs/"* 2>/dev/null; }

drx_cmd "popmail list"
drx_wait "^192\.0\.2\.1 +\(0/0\) POP3 carol" 5 || fail "list: $(tail -3 "$DRX_LOG")"
# The newest registration is found first: carol with the wrong password.
drx_cmd "popmail kick 192.0.2.1"
for _ in $(seq 50); do [ "$(logs | grep -c 'POP3 daemon exiting')" -ge 1 ] && break; sleep 0.1; done
logs | grep -q "PASS <== -ERR" || fail "wrong password not refused"
[ -e "$SPOOL/alice.txt" ] && fail "mail stored after a refused login"
drx_cmd "popmail dropserver 192.0.2.1"
drx_cmd "popmail list"
sleep 0.3
drx_cmd "popmail kick 192.0.2.1"   # now bob's: nothing waiting
for _ in $(seq 50); do [ "$(logs | grep -c 'POP3 daemon exiting')" -ge 2 ] && break; sleep 0.1; done
logs | grep -q "POP3 status +OK 0 0" || fail "bob's empty STAT"
logs | grep -q "XLZW" && fail "XLZW offered with nothing waiting"
[ -e "$SPOOL/bobarea.txt" ] && fail "an empty poll wrote an area"
drx_cmd "popmail dropserver 192.0.2.1"
drx_cmd "popmail kick 192.0.2.1"   # alice's three messages
drx_wait "New mail arrived for alice from mailhost 192.0.2.1" 10 || fail "no new-mail notice"
sleep 0.3
[ -z "$(find "$D/home/alice/Maildir/new" "$D/home/alice/Maildir/cur" -type f)" ] || fail "alice's messages still on the server"
[ -s "$SPOOL/alice.ind" ] || fail "no index for alice"
/usr/bin/python3 - "$SPOOL/alice.txt" "$WORK/alice-orig" <<'PY' || fail "stored messages differ"
import os, re, sys
text = open(sys.argv[1], "rb").read()
parts = re.split(rb"(?m)^(?=From POP3@192\.0\.2\.1 )", text)
parts = [p for p in parts if p]
assert len(parts) == 3, len(parts)
for n, p in enumerate(parts, 1):
    lines = p.split(b"\n")
    assert re.match(rb"From POP3@192\.0\.2\.1 \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$", lines[0]), lines[0]
    assert re.match(rb"Received: by drx\.test \(ZAVO [^)]+\) with POP3$", lines[1]), lines[1]
    assert re.match(rb"\tid AA\d+ ; \w{3}, \d\d \w{3} \d{4} ", lines[2]), lines[2]
    body = b"\n".join(lines[3:])
    orig = open(os.path.join(sys.argv[2], "%d.host" % n), "rb").read()
    want = re.sub(rb"(?m)^From ", b">From ", orig)
    assert body == want, (n, body[:200], want[:200])
PY
logs | grep -q "Pa55" && fail "the password reached the log"
grep -q "Pa55" "$DRX_LOG" && fail "the password was shown"

# A server that drops the connection part of the way through the second
# message: nothing stored, nothing deleted.
cp "$SPOOL/alice.txt" "$WORK/alice-before"
cp "$SPOOL/alice.ind" "$WORK/alice-before.ind"
nsx ip addr del 192.0.2.1/24 dev "$TAP"
nsx ip addr add 192.0.2.1/24 dev "$TAP"
nsx ip link set "$TAP" up
nsx /usr/sbin/dovecot -c "$D/dovecot.conf" stop >/dev/null 2>&1
sleep 0.5
sed -i 's/^listen = .*/listen = 127.0.0.1/' "$D/dovecot.conf"
nsx /usr/sbin/dovecot -F -c "$D/dovecot.conf" >> "$D/stdout" 2>&1 &
netns_track $!
nsx /usr/bin/python3 -u "$DRX_SRC/tests/apps2/pop3_drop_proxy.py" 192.0.2.1 110 127.0.0.1 110 > "$WORK/proxy.log" 2>&1 &
netns_track $!
for _ in $(seq 50); do grep -q ready "$WORK/proxy.log" 2>/dev/null && break; sleep 0.1; done
drx_cmd "popmail addserver 192.0.2.1 pop3 alice carol $PASSWORD"
drx_cmd "popmail kick 192.0.2.1"
for _ in $(seq 100); do [ "$(logs | grep -c 'POP3 daemon exiting')" -ge 4 ] && break; sleep 0.1; done
[ "$(logs | grep -c 'POP3 daemon exiting')" -ge 4 ] || fail "the cut poll did not end"
logs | grep -q "receive error after" || fail "the cut was not seen as a receive error"
cmp -s "$SPOOL/alice.txt" "$WORK/alice-before" || fail "the area changed after a cut poll"
cmp -s "$SPOOL/alice.ind" "$WORK/alice-before.ind" || fail "the index changed after a cut poll"
sleep 0.5
[ "$(find "$D/home/carol/Maildir/new" "$D/home/carol/Maildir/cur" -type f | wc -l)" -eq 2 ] ||
    fail "carol's messages were deleted: $(ls -R "$D/home/carol/Maildir")"
# Everything the poll used is gone: no TCP socket, no POP3 process.
drx_cmd "ps"
drx_cmd "socket"
sleep 0.5
tail -n 30 "$DRX_LOG" | grep -Eq ' POP3$' && fail "a POP3 process is left"
tail -n 30 "$DRX_LOG" | grep -Eq ' TCP ' && fail "a TCP socket is left"
echo PASS
