#!/usr/bin/env bash
# The console command "mbox": its settings with their exact output, the
# interface restrictions, the users list while 20 users are on, and user
# records that survive a restart of drx.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/mailbox/mbox_common.sh"
netns_begin mbcfg
netns_tap "$TAP" 192.0.2.1/24
BOOT="hostname drxtest
ip address 192.0.2.2
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
start telnet"
mbox_accounts
drx_start "$BOOT"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping"
P='>\r\n'

# console COMMAND EXPECTED-REGEX: the command's output, from the log.
console() {
    local mark i
    mark=$(($(wc -c < "$DRX_LOG") + 1))
    drx_cmd "$1"
    for ((i = 0; i < 50; i++)); do
        tail -c +"$mark" "$DRX_LOG" | grep -Eq -- "$2" && return 0
        sleep 0.1
    done
    echo "---- output of '$1' ----" >&2
    tail -c +"$mark" "$DRX_LOG" >&2
    return 1
}

console "mbox tdisc" '^Mbox redundancy timer \(sec\): 0' || fail "tdisc"
console "mbox tdisc 600" '' && console "mbox tdisc" 'Mbox redundancy timer \(sec\): 600' || fail "tdisc set"
console "mbox attend off" '' && console "mbox attend" 'Mailbox Attended flag: off' || fail "attend"
console "mbox secure on" '' && console "mbox secure" 'Mailbox gateway secure flag: on' || fail "secure"
console "mbox register" 'registration: on' || fail "register"
console "mbox sendquery" 'query after send: ' || fail "sendquery"
console "mbox showalias" 'Show aliases in prompts: off' || fail "showalias"
console "mbox nobid" 'Accept Buls without BID: off' || fail "nobid"
console "mbox password" 'Usage: mbox password "<sysop password>"' || fail "password usage"
console "mbox password 0123456789012345678901234567890" '^Too long' || fail "password too long"
console "mbox tmsg a b" 'Usage: mbox tmsgs "<your message>"' || fail "tmsg usage"
console 'mbox tmsg "Members only, please."' '' && console "mbox tmsg" 'Members only, please\.' || fail "tmsg"
console "mbox noax25 nosuch" 'Interface "nosuch" unknown' || fail "unknown interface"
console "mbox noax25 ec0" '^Off' || fail "noax25 off"
console "mbox noax25 ec0 on" '' && console "mbox noax25 ec0" '^On' || fail "noax25 on"
console "mbox noax25" '^ec0' || fail "noax25 list"
console "mbox bbsonly ec0 maybe" 'Valid options' || fail "bad value"
console "mbox mailstats" '^Logins: 0' || fail "mailstats"
console "mbox nosuch" 'Valid subcommands|nosuch|unknown|Unknown' || fail "unknown subcommand"

# The welcome text comes before "login: ".
mb e:'Members only, please\.\r\n' e:'login: ' s:fred e:'Password: ' s:secret e:"$P" \
   s:'xm 33' e:"$P" s:'xr on' e:"$P" s:'bye' || fail "tmsg at login"

# 20 users on at once: the users list shows each with what it does.
nsx timeout 40 /usr/bin/python3 - "$DRX_SRC/tests/mailbox" "$WORK/hold" <<'PY' &
import os, sys, time
sys.path.insert(0, sys.argv[1])
from mbox_client import Client
cs = []
for i in range(20):
    c = Client("192.0.2.2", 23, timeout=10)
    c.login("joe" if i else "bob", "pw4" if i else "pw2")
    c.prompt(10)
    cs.append(c)
cs[0].send("u x.txt")          # bob: no rights to upload, back at the prompt
open(sys.argv[2] + ".up", "w").close()
for _ in range(300):
    if os.path.exists(sys.argv[2]):
        break
    time.sleep(0.1)
for c in cs:
    c.send("bye")
    c.close()
PY
holder=$!
for ((i = 0; i < 200; i++)); do [ -e "$WORK/hold.up" ] && break; sleep 0.1; done
[ -e "$WORK/hold.up" ] || fail "20 users did not get on"
console "mbox" '^Users:' || fail "users list"
sleep 0.5
n=$(tail -n 60 "$DRX_LOG" | grep -cE '^Telnet   \(joe @ 192\.0\.2\.1\) +  -> Idle')
[ "$n" = 19 ] || { tail -n 40 "$DRX_LOG" >&2; fail "users list shows $n of 19 idle joe sessions"; }
tail -n 60 "$DRX_LOG" | grep -qE '^Telnet   \(bob @ 192\.0\.2\.1\)' || fail "bob not in the users list"
console "mbox reset" '^joe' || fail "reset list"
console "mbox past" '^joe +19 .* : bob +1 ' || fail "past users"
touch "$WORK/hold"
wait "$holder" || fail "the 20 users' dialogue failed"

# fred's record survives a restart; a hand-edited garbage line does not
# stop drx from reading the rest.
grep -E '^fred [0-9]+ M33 R ' "$WORK/root/spool/users.dat" >/dev/null || fail "fred's record not written: $(cat "$WORK/root/spool/users.dat")"
printf '\x01\x02garbage -n -h\n   \nzz 12 M\n' >> "$WORK/root/spool/users.dat"
kill -9 "$DRX_PID"
wait "$DRX_PID" 2>/dev/null
rm -f "$WORK/root.in"
drx_start "$BOOT"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping after a restart"
mb e:'login: ' s:fred e:'Password: ' s:secret e:"$P" s:'xm' e:'-more- after 33 lines' e:"$P" \
   s:'xr' e:"Reply-to: .* header is added" e:"$P" s:'bye' || fail "record after restart"
grep -q 'garbage' "$WORK/root/spool/users.dat" || fail "a hand-edited line was dropped"
echo PASS
