#!/usr/bin/env bash
# The metrics endpoint against a real Prometheus: drx on a TAP in a namespace
# with traffic from the kernel, Prometheus scraping it every second; the
# exposition passes promtool, counters only go up, and the figures agree
# with the console's own status commands.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
command -v prometheus >/dev/null && command -v promtool >/dev/null || netns_skip "prometheus not installed"
netns_begin metr
netns_tap "$TAP" 192.0.2.1/24
drx_start "hostname drxmetrics
attach 3c500 $TAP 0 arpa eth0 8 1500 192.0.2.2
ifconfig eth0 netmask 0xffffff00
metrics 19100"
drx_wait 'zavo>' 5 || fail "drx did not start"

scrape() { nsx curl -s --max-time 3 http://127.0.0.1:19100/metrics; }
retry 20 scrape || fail "no answer on the metrics port"
scrape > "$WORK/first.txt"
promtool_out=$(promtool check metrics < "$WORK/first.txt" 2>&1) || fail "promtool: $promtool_out"
grep -q '^drx_interface_frames_received_total{interface="eth0"} ' "$WORK/first.txt" || fail "no eth0 counters"
grep -q '^# TYPE drx_ip_in_receives_total counter' "$WORK/first.txt" || fail "ip counters missing"
code=$(nsx curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:19100/other)
[ "$code" = 404 ] || fail "unknown path answered $code"
# Bound to loopback by default: not reachable on the TAP's address.
nsx curl -s --max-time 2 http://192.0.2.2:19100/metrics >/dev/null 2>&1 && fail "endpoint reachable beyond the host's loopback"

cat > "$WORK/prom.yml" <<YML
global:
  scrape_interval: 1s
  scrape_timeout: 900ms
scrape_configs:
  - job_name: drx
    static_configs:
      - targets: ['127.0.0.1:19100']
YML
nsx prometheus --config.file="$WORK/prom.yml" --storage.tsdb.path="$WORK/tsdb" \
    --web.listen-address=127.0.0.1:19090 >"$WORK/prom.log" 2>&1 &
netns_track $!

# Traffic while Prometheus scrapes: pings from the kernel.
nsx ping -q -i 0.05 -c 200 192.0.2.2 >/dev/null 2>&1 &
netns_track $!
sleep 12
wait $! 2>/dev/null

q() { nsx curl -s --max-time 3 "http://127.0.0.1:19090/api/v1/$1"; }
now=$(date +%s)
q "query_range?query=drx_ip_in_receives_total&start=$((now - 15))&end=$now&step=1" > "$WORK/range.json"
q "query?query=up" > "$WORK/up.json"
/usr/bin/python3 - "$WORK/range.json" "$WORK/up.json" <<'PY' || fail "Prometheus did not see rising counters"
import json, sys
r = json.load(open(sys.argv[1]))["data"]["result"]
up = json.load(open(sys.argv[2]))["data"]["result"]
assert up and up[0]["value"][1] == "1", "target not up: %r" % up
vals = [float(v) for _, v in r[0]["values"]]
assert len(vals) >= 5, "only %d samples" % len(vals)
assert all(b >= a for a, b in zip(vals, vals[1:])), "counter went down: %r" % vals
assert vals[-1] > vals[0], "no traffic counted: %r" % vals
PY

# The endpoint and the console agree on a quiet node.
sleep 1
scrape > "$WORK/last.txt"
drx_cmd "ip status"
drx_wait 'ipInReceives' 5 || fail "no ip status"
sleep 0.3
console=$(grep -o 'ipInReceives *[0-9]*' "$DRX_LOG" | tail -1 | awk '{print $2}')
endpoint=$(awk '$1 == "drx_ip_in_receives_total" {print $2}' "$WORK/last.txt")
[ -n "$console" ] && [ "$console" = "$endpoint" ] || fail "ip status says $console, the endpoint $endpoint"
echo "PASS: promtool clean, Prometheus scraped rising counters, endpoint agrees with ip status ($endpoint)"
