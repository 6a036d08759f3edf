#!/usr/bin/env bash
# Gateways out of the mailbox over TCP to kernel-side servers: relaying
# both ways with the far end's telnet options declined, the escape
# character, either side closing, finger, refused and silent hosts, who may
# use a gateway, and no helper process left behind.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/mailbox/mbox_common.sh"
netns_begin mbgw
netns_tap "$TAP" 192.0.2.1/24
mbox_start_node ""
nsx /usr/bin/python3 "$DRX_SRC/tests/mailbox/gw_servers.py" 192.0.2.1 &
netns_track $!
retry 10 nsx bash -c 'exec 3<>/dev/tcp/192.0.2.1/2000' || fail "test servers did not start"
P='>\r\n'
ESC='The escape character is: CTRL-T'

# Relay both ways, escape back to the prompt, the session goes on.
mb e:'login: ' s:fred e:'Password: ' s:secret e:"$P" \
   s:'escape' e:'Escape is ON, Escape char: CTRL-T' e:"$P" \
   s:'t 192.0.2.1 7' e:"Trying\.\.\.  $ESC" e:'\*\*\* connected to 192\.0\.2\.1' e:'echo ready' \
   s:'first line' e:'first line' s:'second line' e:'second line' \
   r:'\x14' e:"$P" \
   s:'xm' e:'-more- after' e:"$P" s:'bye' e:'Thank you fred' || fail "relay and escape"

# The far end closing returns too; so does the echo server's "quit", which
# also shows an escape turned off passes control-T through.
mb e:'login: ' s:fred e:'Password: ' s:secret e:"$P" \
   s:'t 192.0.2.1 2000' e:'hello and goodbye' e:'\*\*\* reconnected to DRXTEST' e:"$P" \
   s:'escape off' e:"$P" s:'escape' e:'Escape is OFF' e:"$P" \
   s:'t 192.0.2.1 7' e:'Trying\.\.\.\r\n' e:'echo ready' r:'a\x14b\r\n' e:'a\x14b' s:'quit' e:'reconnected to' e:"$P" \
   s:'bye' || fail "remote close"

# Finger through the gateway; a refused port; a host that never answers is
# left with the escape character; names that resolve to nothing.
mb e:'login: ' s:fred e:'Password: ' s:secret e:"$P" \
   s:'f someone@192.0.2.1' e:'Finger for \[someone\]: Login: tester' e:'reconnected to' e:"$P" \
   s:'t 192.0.2.1 9' e:'\*\*\* busy from 192\.0\.2\.1' e:"$P" \
   s:'t 192.0.2.77' e:"$ESC" w:1 r:'\x14' e:'\*\*\* failure with 192\.0\.2\.77' e:"$P" \
   s:'t no.such.host' e:'Unknown host no\.such\.host' e:"$P" \
   s:'t 198.51.100.1' e:'No route to 198\.51\.100\.1!' e:"$P" \
   s:'bye' || fail "finger, refused and silent hosts"

# Without the gateway permission: refused, and said so.
mb e:'login: ' s:bob e:'Password: ' s:pw2 e:"$P" \
   s:'t 192.0.2.1 7' e:'Permission denied\.' e:"$P" \
   s:'f x@192.0.2.1' e:'Permission denied\.' e:"$P" s:'bye' || fail "permission"

# A user who drops the connection while a gateway is open, and one who
# drops it while the connect is still trying.
mb e:'login: ' s:fred e:'Password: ' s:secret e:"$P" s:'t 192.0.2.1 7' e:'echo ready' x: || fail "drop in relay"
mb e:'login: ' s:fred e:'Password: ' s:secret e:"$P" s:'t 192.0.2.78' e:'Trying' w:0.5 x: || fail "drop in connect"
sleep 1
grep -q 'MBOX TELNET: fred to 192.0.2.1:7' "$WORK/root/logs/"* || fail "gateway not logged"
mark=$(wc -c < "$DRX_LOG")
drx_cmd "ps"
sleep 1
tail -c +"$mark" "$DRX_LOG" | grep -q 'PID' || fail "no process list"
tail -c +"$mark" "$DRX_LOG" | grep -E 'gw (in|supervisor)|MBOX' && fail "a gateway or session process was left behind"
echo PASS
