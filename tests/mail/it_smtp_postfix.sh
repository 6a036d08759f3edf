#!/usr/bin/env bash
# A real MTA relaying into drx: a Postfix instance of the test's own (own
# configuration, queue and namespace) takes a message on its loopback and
# relays it to drx's server, which must accept it as any relay would.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
command -v postfix >/dev/null || netns_skip "postfix not installed"
netns_begin smtpp
netns_tap "$TAP" 192.0.2.1/24
ROOT="$WORK/root"
PF="$WORK/pf"
mkdir -p "$PF/conf" "$PF/queue" "$PF/data"
cp /etc/postfix/master.cf "$PF/conf/master.cf"
cat > "$PF/conf/main.cf" <<CF
compatibility_level = 3.6
queue_directory = $PF/queue
data_directory = $PF/data
mail_owner = postfix
setgid_group = postdrop
myhostname = pf.test
mydomain = pf.test
myorigin = pf.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relayhost = [192.0.2.2]
smtp_host_lookup = native
disable_dns_lookups = yes
smtp_helo_name = pf.test
smtp_connect_timeout = 5s
queue_run_delay = 1s
minimal_backoff_time = 1s
maillog_file = $PF/maillog
maillog_file_prefixes = $WORK
shlib_directory = /usr/lib/postfix
CF
chown postfix "$PF/data"
# Postfix drops to its own user, which must reach its directories.
chmod 755 "$WORK" "$PF"

drx_start "hostname drx.test
ip address 192.0.2.2
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
start smtp"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping on $TAP"

nsx postfix -c "$PF/conf" set-permissions >/dev/null 2>&1
nsx script -qec "postfix -c $PF/conf start" /dev/null >"$WORK/pf-start.log" 2>&1 || fail "postfix start: $(cat "$WORK/pf-start.log")"
stop_pf() { ip netns exec "$NS" postfix -c "$PF/conf" stop >/dev/null 2>&1; }
trap 'stop_pf; netns_teardown' EXIT
retry 10 nsx timeout 2 bash -c 'exec 3<>/dev/tcp/127.0.0.1/25' || fail "postfix does not listen"

nsx timeout 20 swaks --server 127.0.0.1 --from "sender@pf.test" --to "alice@drx.test" --helo c.test \
    --header "Subject: via postfix" --body "relayed
.dot line
end" >"$WORK/swaks.out" 2>&1 || fail "swaks into postfix: $(tail -5 "$WORK/swaks.out")"
A="$ROOT/spool/mail/alice.txt"
for _ in $(seq 100); do [ -f "$A" ] && break; sleep 0.1; done
[ -f "$A" ] || fail "postfix's relay did not reach drx: $(tail -5 "$PF/maillog" 2>/dev/null)"
grep -q "^Received: from pf.test by drx.test" "$A" || fail "no trace header of the relay hop"
grep -q "^Subject: via postfix" "$A" || fail "subject"
grep -q "^\.dot line$" "$A" || fail "dot line"
for _ in $(seq 50); do grep -q "status=sent" "$PF/maillog" 2>/dev/null && break; sleep 0.1; done
grep -q "relay=192.0.2.2\[192.0.2.2\]:25.*status=sent (250 Sent)" "$PF/maillog" || fail "postfix did not log it as sent: $(tail -3 "$PF/maillog")"
echo "PASS"
