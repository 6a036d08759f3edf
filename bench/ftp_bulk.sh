#!/usr/bin/env bash
# FTP throughput of drx's server over a TAP: curl (active mode) downloading
# and uploading a binary file, as a ratio to drx's own TCP bulk figure in
# the same direction measured in the same run (a discard and a source
# service on drx), and the same curl transfers from vsftpd on the kernel's
# side for comparison.  Needs root.
#   bench/ftp_bulk.sh [BYTES]        (default 100 MB)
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

ROUNDS=${ROUNDS:-3}
td=() tu=() fd=() fu=() pd=() pu=() vd=() vu=()
for r in $(seq "$ROUNDS"); do
    tu+=("$(nsx /usr/bin/python3 "$WORK/bulk.py" send 192.0.2.2 9 "$BYTES")")
    td+=("$(nsx /usr/bin/python3 "$WORK/bulk.py" recv 192.0.2.2 19 "$BYTES")")
    fd+=("$(mbps "$(curl_down ftp://bench:pw@192.0.2.2/big.bin)")")
    fu+=("$(mbps "$(curl_up ftp://bench:pw@192.0.2.2/up.bin)")")
    cmp -s "$R/pub/up.bin" "$WORK/src.bin" || fail "upload differs"
    rm -f "$R/pub/up.bin"
    pd+=("$(nsx /usr/bin/python3 "$WORK/pyftp.py" down -)")
    pu+=("$(nsx /usr/bin/python3 "$WORK/pyftp.py" up "$WORK/src.bin")")
    rm -f "$R/pub/pyup.bin"
    if [ -n "$VS" ]; then
        vd+=("$(mbps "$(curl_down ftp://192.0.2.1:2121/pub/big.bin)")")
        vu+=("$(mbps "$(curl_up ftp://192.0.2.1:2121/pub/up$r.bin)")")
        rm -f "$WORK/vs/pub/up$r.bin"
    fi
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
TD=$(median "${td[@]}") TU=$(median "${tu[@]}") FD=$(median "${fd[@]}") FU=$(median "${fu[@]}")
echo "bytes per transfer: $BYTES, rounds: $ROUNDS (medians, MB/s)"
echo "drx TCP bulk   drx->kernel $TD   kernel->drx $TU"
echo "drx FTP (curl) download    $FD   upload      $FU"
awk -v a="$FD" -v b="$TD" -v c="$FU" -v d="$TU" \
    'BEGIN { printf "ratio FTP/TCP  download %.2f   upload %.2f\n", a / b, c / d }'
PD=$(median "${pd[@]}") PU=$(median "${pu[@]}")
echo "drx FTP (python) download  $PD   upload      $PU"
awk -v a="$PD" -v b="$TD" -v c="$PU" -v d="$TU" \
    'BEGIN { printf "ratio FTP/TCP, same client  download %.2f   upload %.2f\n", a / b, c / d }'
if [ -n "$VS" ]; then
    echo "vsftpd (curl, kernel side) download $(median "${vd[@]}")   upload $(median "${vu[@]}")"
fi
