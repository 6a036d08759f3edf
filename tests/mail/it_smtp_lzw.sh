#!/usr/bin/env bash
# Two drx nodes on one bridge exchange mail with XLZW both ways: each
# node's runner connects to the other's server, both switch to LZW, and
# the messages arrive whole in the far node's areas.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin smtpz
TAPA="a$$z"; TAPB="b$$z"
nsx ip link add br0 type bridge
nsx ip tuntap add dev "$TAPA" mode tap
nsx ip tuntap add dev "$TAPB" mode tap
nsx ip link set "$TAPA" master br0
nsx ip link set "$TAPB" master br0
nsx ip addr add 192.0.2.1/24 dev br0
for d in br0 "$TAPA" "$TAPB"; do nsx ip link set "$d" up; done

node() {   # NAME ADDR TAP
    drx_start "hostname $1.test
ip address $2
attach 3c500 $3 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
smtp trace 2
smtp t4 5
start smtp" "$NS" "$1"
}
node nodea 192.0.2.2 "$TAPA"; LOGA=$DRX_LOG; INA=$DRX_IN
node nodeb 192.0.2.3 "$TAPB"; LOGB=$DRX_LOG; INB=$DRX_IN
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "node a does not answer"
retry 15 nsx ping -c 1 -W 1 192.0.2.3 || fail "node b does not answer"

big="$WORK/big.txt"
python3 -c "
import sys
for i in range(400): print('line %04d of a text that compresses well, well, well' % i)
print('.')
print('.dot first')" > "$big"

# In at node a from the kernel, out by a's runner to b, and the reverse.
nsx timeout 20 swaks --server 192.0.2.2 --from k@example.org --to "ub@192.0.2.3" --helo k.test \
    --header "Subject: a to b" --body "$big" >"$WORK/s1.out" 2>&1 || fail "swaks into a"
nsx timeout 20 swaks --server 192.0.2.3 --from k@example.org --to "ua@192.0.2.2" --helo k.test \
    --header "Subject: b to a" --body "$big" >"$WORK/s2.out" 2>&1 || fail "swaks into b"

for i in $(seq 100); do
    [ -f "$WORK/nodeb/spool/mail/ub.txt" ] && [ -f "$WORK/nodea/spool/mail/ua.txt" ] && break
    sleep 0.1
done
sleep 0.5
for pair in "nodeb/spool/mail/ub.txt:$LOGA" "nodea/spool/mail/ua.txt:$LOGB"; do
    area="$WORK/${pair%%:*}"; log="${pair#*:}"
    [ -f "$area" ] || fail "no message in $area"
    grep -q "smtpcli recv: 250 9 0 LZW Ok" "$log" || fail "no LZW switch in $log"
    python3 - "$area" "$big" <<'PY' || fail "text through LZW differs in $area"
import sys
t = open(sys.argv[1], "rb").read()
want = open(sys.argv[2], "rb").read().replace(b"\r\n", b"\n")
body = t.split(b"\n\n", 1)[1]
assert body.rstrip(b"\n") == want.rstrip(b"\n"), (body[-200:], want[-200:])
# Both hops left their trace header.
assert t.count(b"Received: ") == 2, t[:400]
PY
done
ls "$WORK"/nodea/spool/mqueue/*.wrk "$WORK"/nodeb/spool/mqueue/*.wrk >/dev/null 2>&1 && fail "jobs left queued"
echo "PASS"
