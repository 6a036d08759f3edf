#!/usr/bin/env bash
# drx's resident memory with many TCP connections open at once, against the
# heap it has in use ("memory": heap size less avail).  Needs root.
#   bench/tcp_conns_rss.sh [CONNECTIONS]      (default 200)
# The kernel opens the connections to drx's echo service over a TAP, each
# echoes a line, and all stay open while drx's RSS is read from
# /proc/<pid>/smaps and broken down by mapping: the heap region, process
# stacks (the small anonymous mappings), the C library's own heap, the rest
# anonymous, and files (program and libraries).  RSS_JSON=FILE appends a
# JSON line.
set -u
CONNS=${1:-200}
DRX_SRC=${DRX_SRC:-$(cd "$(dirname "$0")/.." && pwd)}
DRX_BIN=${DRX_BIN:-$DRX_SRC/build/drx}
export DRX_SRC DRX_BIN
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin rss
netns_tap "$TAP" 192.0.2.1/24
PY=/usr/bin/python3

export DRX_TEST_SERVICES=echo:7
drx_start "ip address 192.0.2.2
tcp mss 1460
tcp window 65535
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 >/dev/null || fail "drx does not answer ping"

cat > "$WORK/hold.py" <<'PY'
import os, socket, sys, time
n, ready, done = int(sys.argv[1]), sys.argv[2], sys.argv[3]
socks = []
for i in range(n):
    s = socket.create_connection(("192.0.2.2", 7), timeout=20)
    s.sendall(f"line {i}\r\n".encode())
    socks.append(s)
for i, s in enumerate(socks):
    want = f"line {i}\r\n".encode()
    got = b""
    while len(got) < len(want):
        b = s.recv(100)
        if not b:
            break
        got += b
    assert got == want, (i, got)
open(ready, "w").close()
for _ in range(600):             # at most a minute
    if os.path.exists(done):
        break
    time.sleep(0.1)
for s in socks:
    s.close()
PY

# smaps of drx, summed by kind of mapping, in kB.
cat > "$WORK/smaps.py" <<'PY'
import json, sys
pid = sys.argv[1]
maps = []   # [lo, hi, perms, name, rss]
for line in open(f"/proc/{pid}/smaps"):
    f = line.split()
    if "-" in f[0] and ":" not in f[0]:
        lo, hi = (int(x, 16) for x in f[0].split("-"))
        maps.append([lo, hi, f[1], f[5] if len(f) > 5 else "", 0])
    elif f[0] == "Rss:":
        maps[-1][4] += int(f[1])
def none(m): return m[2].startswith("---") and not m[3]
reserve = {m[0] for m in maps if none(m) and m[1] - m[0] >= 16 << 20} | \
          {m[1] for m in maps if none(m) and m[1] - m[0] >= 16 << 20}
guards = {m[1] for m in maps if none(m) and m[1] - m[0] < 1 << 20}
kinds = {}
for lo, hi, perms, name, rss in maps:
    if name == "[heap]": k = "libc heap"
    elif name.startswith("/"): k = "files"
    elif name.startswith("["): k = "other"
    elif none([lo, hi, perms, name]): k = "reserved"
    elif lo in reserve or hi in reserve: k = "heap region"   # the committed part of it
    elif lo in guards: k = "stacks"
    else: k = "other anonymous"
    kinds.setdefault(k, [0, 0])
    kinds[k][0] += rss
    kinds[k][1] += 1
print(json.dumps(kinds))
PY

memline() {   # heap size and avail from drx's "memory" status
    local before
    before=$(grep -cE "^heap size [0-9]+" "$DRX_LOG")
    drx_cmd "memory"
    for _ in $(seq 50); do
        [ "$(grep -cE "^heap size [0-9]+" "$DRX_LOG")" -gt "$before" ] && break
        sleep 0.1
    done
    grep -E "^heap size [0-9]+, avail [0-9]+" "$DRX_LOG" | tail -1 | awk '{gsub(",", ""); print $3, $5}'
}

read -r hs0 av0 <<<"$(memline)"
rss0=$(awk '/^VmRSS/ {r = $2} /^RssAnon/ {a = $2} END {print r "," a}' /proc/"$DRX_PID"/status)
k0=$($PY "$WORK/smaps.py" "$DRX_PID")

nsx $PY "$WORK/hold.py" "$CONNS" "$WORK/ready" "$WORK/done" &
hold=$!
netns_track $hold
for _ in $(seq 600); do [ -f "$WORK/ready" ] && break; kill -0 $hold 2>/dev/null || break; sleep 0.1; done
[ -f "$WORK/ready" ] || fail "the $CONNS connections did not all echo"
sleep 0.5
read -r hs1 av1 <<<"$(memline)"
rss1=$(awk '/^VmRSS/ {r = $2} /^RssAnon/ {a = $2} END {print r "," a}' /proc/"$DRX_PID"/status)
k1=$($PY "$WORK/smaps.py" "$DRX_PID")
drx_cmd "ps"
sleep 0.5
procs=$(grep -cE "^ *[0-9a-f]+ +[0-9a-f]+ " "$DRX_LOG")
touch "$WORK/done"
wait $hold

$PY - "$CONNS" "$hs0" "$av0" "$rss0" "$k0" "$hs1" "$av1" "$rss1" "$k1" <<'PY'
import json, os, sys
conns = int(sys.argv[1])
hs0, av0 = map(int, sys.argv[2:4]); rss0, anon0 = map(int, sys.argv[4].split(",")); k0 = json.loads(sys.argv[5])
hs1, av1 = map(int, sys.argv[6:8]); rss1, anon1 = map(int, sys.argv[8].split(",")); k1 = json.loads(sys.argv[9])
use0, use1 = (hs0 - av0) // 1024, (hs1 - av1) // 1024
print(f"idle:            RSS {rss0:6d} kB (anonymous {anon0:6d}), heap in use {use0:6d} kB (heap size {hs0 // 1024} kB)")
print(f"{conns} connections: RSS {rss1:6d} kB (anonymous {anon1:6d}), heap in use {use1:6d} kB (heap size {hs1 // 1024} kB)")
print(f"RSS - heap in use: {rss1 - use1} kB with {conns} connections, {rss0 - use0} kB idle")
print(f"anonymous RSS - heap in use: {anon1 - use1} kB with {conns} connections, {anon0 - use0} kB idle "
      f"(the rest is program and library pages: {rss1 - anon1} kB)")
print(f"per connection: {(rss1 - rss0) / conns:.1f} kB of RSS, {(use1 - use0) / conns:.2f} kB of heap")
for k in sorted(set(k0) | set(k1)):
    a, b = k0.get(k, [0, 0]), k1.get(k, [0, 0])
    print(f"  {k:16s} {a[0]:6d} kB in {a[1]:4d} mappings -> {b[0]:6d} kB in {b[1]:4d}")
if os.environ.get("RSS_JSON"):
    with open(os.environ["RSS_JSON"], "a") as f:
        f.write(json.dumps({"bench": "tcp_conns_rss", "bin": os.environ.get("DRX_BIN"), "conns": conns,
                            "rss_kb": [rss0, rss1], "anon_rss_kb": [anon0, anon1], "heap_in_use_kb": [use0, use1],
                            "heap_size_kb": [hs0 // 1024, hs1 // 1024],
                            "over_heap_kb": rss1 - use1, "anon_over_heap_kb": anon1 - use1, "by_mapping": [k0, k1]}) + "\n")
PY
