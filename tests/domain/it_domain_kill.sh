#!/usr/bin/env bash
# kill -9 while "domain update" rewrites a large domain file: every time,
# the file left is the old one or the complete new one, never a torn one,
# and the next start reads it.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/domain/dnsmasq_common.sh"
netns_begin dkill
netns_tap "$TAP" $KERNEL/24
dnsmasq_start
export DRX_TEST_DOMAIN=1

root="$WORK/root"
mkdir -p "$root"
f="$root/domain.txt"
# The operator's 40000 records make each merge long enough to be hit.
/usr/bin/python3 - "$f" <<'EOF'
import sys
with open(sys.argv[1], "w") as out:
    for i in range(40000):
        out.write("h%d.big.test.\tIN\tA\t10.%d.%d.%d\n" % (i, i >> 16, (i >> 8) & 255, i & 255))
EOF

# Valid: every operator record, in order, ending the file; before them
# only whole learned lines of x.test.
check_file() {
    /usr/bin/python3 - "$f" <<'EOF'
import re, sys
lines = open(sys.argv[1]).read().split("\n")
if lines[-1] != "":
    sys.exit("the file does not end with a line end")
lines = lines[:-1]
old = [l for l in lines if ".big.test." in l]
if len(old) != 40000 or lines[-40000:] != old:
    sys.exit("operator records lost or out of place: %d" % len(old))
for l in lines[:-40000]:
    if not re.match(r"^[a-z.]+x\.test\.\t\d+\tIN\t(A|CNAME|MX)\t\S+(\t\S+)?$", l):
        sys.exit("torn or foreign line: %r" % l)
EOF
}

hits=0
for round in 1 2 3 4 5 6; do
    rm -f "$WORK/root.in" "$root/domain.tmp"
    drx_start "$(drx_net)
domain addserver $KERNEL 2
domain cache wait 2"
    for name in host.x.test www.x.test mail.x.test; do
        drx_ask "domain test a $name" "lookup $name a 192\.0\.2\." 10
    done
    # Kill once the merge has begun (its new file exists), a little later
    # each round; the merge waits out the 2 seconds of "cache wait".
    /usr/bin/python3 - "$root/domain.tmp" "$DRX_PID" "$round" <<'EOF' && hits=$((hits + 1))
import os, sys, time
tmp, pid, rnd = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
end = time.time() + 5
while time.time() < end and not os.path.exists(tmp):
    time.sleep(0.0002)
seen = os.path.exists(tmp)
if rnd < 6:
    time.sleep([0, 0.005, 0.02, 0.06, 0.15][rnd - 1])
else:
    # The last round lets the merge finish first: the new file must stand.
    while time.time() < end + 5 and os.path.exists(tmp):
        time.sleep(0.001)
os.kill(pid, 9)
sys.exit(0 if seen else 1)
EOF
    wait "$DRX_PID" 2>/dev/null
    check_file || fail "round $round: the domain file is torn"
    if grep -q "^host\.x\.test\." "$f"; then echo "round $round: new file"; else echo "round $round: old file"; fi
    [ "$round" -lt 6 ] || grep -q "^host\.x\.test\." "$f" || fail "a finished merge left the old file"
done
[ "$hits" -ge 5 ] || fail "the kill met a running merge only $hits times"

# The survivor is read: names of both kinds resolve from the file.
rm -f "$WORK/root.in"
drx_start "$(drx_net)"
drx_ask "domain test a h39999.big.test." "lookup h39999.big.test. a 10\.0\.156\.63" 15
echo PASS
