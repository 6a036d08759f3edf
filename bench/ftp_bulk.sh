#!/usr/bin/env bash
# FTP throughput of drx's server over a TAP: curl (active mode) downloading
# and uploading a binary file, as a ratio to drx's own TCP bulk figure in
# the same direction measured in the same run (a discard and a source
# service on drx), and the same curl transfers from vsftpd on the kernel's
# side for comparison.  Needs root.
#   bench/ftp_bulk.sh [BYTES]        (default 100 MB); ROUNDS (3); a JSON
# line of the per-round figures is appended to $FTP_JSON when set.
set -u
BYTES=${1:-100000000}
DRX_SRC=${DRX_SRC:-$(cd "$(dirname "$0")/.." && pwd)}
DRX_BIN=${DRX_BIN:-$DRX_SRC/build/drx}
export DRX_SRC DRX_BIN
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin ftpbench
netns_tap "$TAP" 192.0.2.1/24
command -v curl >/dev/null || fail "curl not installed"

R=$WORK/root
mkdir -p "$R/pub" "$WORK/vs/pub"
printf 'bench pw /pub 7\n' > "$R/ftpusers"
head -c "$BYTES" /dev/urandom > "$R/pub/big.bin"
cp "$R/pub/big.bin" "$WORK/src.bin"
ln "$R/pub/big.bin" "$WORK/vs/pub/big.bin" 2>/dev/null || cp "$R/pub/big.bin" "$WORK/vs/pub/big.bin"

export DRX_TEST_SERVICES=discard:9,source:19
drx_start "ip address 192.0.2.2
tcp mss 1460
tcp window ${TCP_WINDOW:-65535}
tcp irtt 100
attach 3c500 $TAP 3 arpa ec0 32 1500
ifconfig ec0 netmask ffffff00
start ftp"
retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping"

cat > "$WORK/bulk.py" <<'PY'
import socket, sys, time
mode, host, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
buf = b"x" * 65536
t0 = time.time()
s = socket.create_connection((host, port))
if mode == "send":                 # to drx's discard service
    left = n
    while left > 0:
        left -= s.send(buf[:min(left, len(buf))])
    s.shutdown(socket.SHUT_WR)
    while s.recv(1000):
        pass
else:                              # from drx's source service
    s.sendall(f"{n}\r\n".encode())
    got = 0
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        got += len(b)
    assert got == n, got
print(f"{n / (time.time() - t0) / 1e6:.1f}")
PY

# The same FTP transfers by the client that measures the TCP figure, so
# that what curl itself costs can be told from what the FTP path costs.
cat > "$WORK/pyftp.py" <<'PY'
import ftplib, sys, time
mode, path = sys.argv[1], sys.argv[2]
f = ftplib.FTP(); f.connect("192.0.2.2", 21); f.set_pasv(False); f.login("bench", "pw")
f.voidcmd("TYPE I")
t0 = time.time()
n = 0
if mode == "down":
    c = f.transfercmd("RETR big.bin")
    while True:
        b = c.recv(1 << 20)
        if not b:
            break
        n += len(b)
else:
    c = f.transfercmd("STOR pyup.bin")
    with open(path, "rb") as src:
        while True:
            b = src.read(1 << 20)
            if not b:
                break
            c.sendall(b)
            n += len(b)
c.close()
f.voidresp()
print(f"{n / (time.time() - t0) / 1e6:.1f}")
PY

# vsftpd on the kernel's side, for the figure of a real FTP server.
VS=
if command -v vsftpd >/dev/null; then
    chmod 755 "$WORK" "$WORK/vs"
    chmod 777 "$WORK/vs/pub"
    cat > "$WORK/vsftpd.conf" <<CONF
listen=YES
listen_address=192.0.2.1
listen_port=2121
background=NO
anonymous_enable=YES
anon_root=$WORK/vs
no_anon_password=YES
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
local_enable=NO
connect_from_port_20=NO
pasv_enable=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
CONF
    nsx vsftpd "$WORK/vsftpd.conf" > "$WORK/vs.out" 2>&1 &
    netns_track $!
    retry 10 nsx bash -c 'exec 3<>/dev/tcp/192.0.2.1/2121' && VS=1
fi

mbps() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
curl_down() { nsx curl -sS --ftp-port 192.0.2.1 -o /dev/null -w '%{speed_download}' "$1"; }
curl_up() { nsx curl -sS --ftp-port 192.0.2.1 -T "$WORK/src.bin" -o /dev/null -w '%{speed_upload}' "$1"; }
# drx's own processor time, in ms: what a transfer costs drx whatever else
# the machine is doing, where the rates also carry the machine's load.
drx_cpu() { awk '{ printf "%d", $1 / 1e6 }' "/proc/$DRX_PID/schedstat"; }
# "RATE CPU-MS": the command's one-line rate and what it cost drx.
timed() { local a v; a=$(drx_cpu); v=$("$@"); echo "$v $(( $(drx_cpu) - a ))"; }

# One line per round: the same transfers back to back, so that the ratios
# of a round share the machine's load.
ROUNDS=${ROUNDS:-3}
: > "$WORK/rounds.txt"
for r in $(seq "$ROUNDS"); do
    tu=$(timed nsx /usr/bin/python3 "$WORK/bulk.py" send 192.0.2.2 9 "$BYTES")
    td=$(timed nsx /usr/bin/python3 "$WORK/bulk.py" recv 192.0.2.2 19 "$BYTES")
    fd=$(timed curl_down ftp://bench:pw@192.0.2.2/big.bin)
    fu=$(timed curl_up ftp://bench:pw@192.0.2.2/up.bin)
    cmp -s "$R/pub/up.bin" "$WORK/src.bin" || fail "upload differs"
    rm -f "$R/pub/up.bin"
    pd=$(timed nsx /usr/bin/python3 "$WORK/pyftp.py" down -)
    pu=$(timed nsx /usr/bin/python3 "$WORK/pyftp.py" up "$WORK/src.bin")
    rm -f "$R/pub/pyup.bin"
    vd="0 0" vu="0 0"
    if [ -n "$VS" ]; then
        vd="$(mbps "$(curl_down ftp://192.0.2.1:2121/pub/big.bin)") 0"
        vu="$(mbps "$(curl_up ftp://192.0.2.1:2121/pub/up$r.bin)") 0"
        rm -f "$WORK/vs/pub/up$r.bin"
    fi
    # curl gives bytes per second, the Python clients MB/s.
    set -- $fd; fd="$(mbps "$1") $2"
    set -- $fu; fu="$(mbps "$1") $2"
    echo "$td $tu $fd $fu $pd $pu $vd $vu" >> "$WORK/rounds.txt"
done
/usr/bin/python3 - "$WORK/rounds.txt" "$BYTES" "${VS:-0}" <<'PY'
import json, os, statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
nbytes, vs = int(sys.argv[2]), sys.argv[3] == "1"
names = ["tcp_down", "tcp_up", "curl_down", "curl_up", "py_down", "py_up", "vsftpd_down", "vsftpd_up"]
rate = {n: [r[2 * i] for r in rows] for i, n in enumerate(names)}
cpu = {n: [r[2 * i + 1] for r in rows] for i, n in enumerate(names)}
def mmm(v): return f"{min(v):.2f}/{statistics.median(v):.2f}/{max(v):.2f}" if v else "-"
med = statistics.median
ratios = {}
for who in ("curl", "py"):
    for d in ("down", "up"):
        ratios[f"{who}_{d}"] = [a / b for a, b in zip(rate[f"{who}_{d}"], rate[f"tcp_{d}"])]
        # drx's cost of the bare TCP transfer over its cost of the FTP one
        ratios[f"{who}_{d}_cpu"] = [b / a for a, b in zip(cpu[f"{who}_{d}"], cpu[f"tcp_{d}"]) if a > 0]
print(f"bytes per transfer: {nbytes}, rounds: {len(rows)}; rates: medians in MB/s;"
      " ratios: min/median/max of the per-round ratios")
print(f"drx TCP bulk      download {med(rate['tcp_down']):7.1f}   upload {med(rate['tcp_up']):7.1f}")
print(f"drx FTP (curl)    download {med(rate['curl_down']):7.1f}   upload {med(rate['curl_up']):7.1f}")
print(f"drx FTP (python)  download {med(rate['py_down']):7.1f}   upload {med(rate['py_up']):7.1f}")
if vs:
    print(f"vsftpd (curl)     download {med(rate['vsftpd_down']):7.1f}   upload {med(rate['vsftpd_up']):7.1f}")
print(f"rate ratio FTP/TCP, curl         download {mmm(ratios['curl_down'])}   upload {mmm(ratios['curl_up'])}")
print(f"rate ratio FTP/TCP, same client  download {mmm(ratios['py_down'])}   upload {mmm(ratios['py_up'])}")
print(f"drx CPU ms per transfer, medians (download/upload): TCP {med(cpu['tcp_down']):.0f}/{med(cpu['tcp_up']):.0f},"
      f" curl {med(cpu['curl_down']):.0f}/{med(cpu['curl_up']):.0f}, python {med(cpu['py_down']):.0f}/{med(cpu['py_up']):.0f}")
print(f"CPU ratio TCP/FTP, curl          download {mmm(ratios['curl_down_cpu'])}   upload {mmm(ratios['curl_up_cpu'])}")
print(f"CPU ratio TCP/FTP, same client   download {mmm(ratios['py_down_cpu'])}   upload {mmm(ratios['py_up_cpu'])}")
if os.environ.get("FTP_JSON"):
    keep = [n for n in names if vs or not n.startswith("vsftpd")]
    with open(os.environ["FTP_JSON"], "a") as f:
        f.write(json.dumps({"bench": "ftp_bulk", "bytes": nbytes, "rounds": len(rows),
                            "rates_mb_s": {n: rate[n] for n in keep},
                            "drx_cpu_ms": {n: cpu[n] for n in keep if not n.startswith("vsftpd")},
                            "ratios": ratios}) + "\n")
PY
