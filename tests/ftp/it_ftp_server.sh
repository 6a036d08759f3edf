#!/usr/bin/env bash
# drx's FTP server on a TAP, with the Linux kernel's side of it as the
# client: curl and lftp in active mode (the server connects back; it has no
# passive mode), and a protocol probe for the replies, resume, refusals and
# bad input.  The accounts give one user everything below /pub and another
# only what the path groups allow.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin ftpsrv
netns_tap
command -v curl >/dev/null || netns_skip "curl not installed"
command -v lftp >/dev/null || netns_skip "lftp not installed"

R=$WORK/root
mkdir -p "$R/pub/drop" "$R/pub/up" "$R/private" "$R/outside" "$R/spool"
cat > "$R/ftpusers" <<'ACCOUNTS'
alice pw /pub 7
bob pw2 /pub/drop 2 /pub/up 3 /pub 1
anonymous * /pub 1
ACCOUNTS
# Every byte value, then random bytes: 10 MiB.
/usr/bin/python3 -c 'import sys,os; sys.stdout.buffer.write(bytes(range(256))*4096 + os.urandom(10485760-1048576))' > "$R/pub/big.bin"
for i in $(seq 3000); do echo "line $i of the text file"; done > "$R/pub/text.txt"
echo readme > "$R/pub/readme.txt"
echo "Welcome to the test node" > "$R/spool/ftpmotd.txt"
echo "Files for alice" > "$R/pub/message.ftp"
echo "Sub directory of pub" > "$R/pub/up/desc.ftp"
echo old > "$R/pub/drop/old.txt"
echo exist > "$R/pub/up/exist.txt"
echo secret > "$R/private/secret.txt"
echo outside > "$WORK/secret"
ln -s "$WORK" "$R/pub/outlink"
ln -s ../private "$R/pub/privlink"

drx_start "ip address 192.0.2.2
hostname drxftp
tcp mss 1460
tcp irtt 300
tcp window 32768
attach 3c500 $TAP 3 arpa ec0 5 1500 192.0.2.2
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
start ftp"
retry 10 nsx ping -c1 -W1 192.0.2.2 || fail "drx does not answer on the TAP"

URL=ftp://alice:pw@192.0.2.2
C="timeout 30 nsx curl -sS --ftp-port 192.0.2.1"

# ---- curl: 10 MiB both ways, byte-identical ----
$C "$URL/big.bin" -o "$WORK/down.bin" || fail "curl download"
[ "$(sha256sum < "$WORK/down.bin")" = "$(sha256sum < "$R/pub/big.bin")" ] || fail "download differs"
$C -T "$WORK/down.bin" "$URL/up.bin" || fail "curl upload"
[ "$(sha256sum < "$R/pub/up.bin")" = "$(sha256sum < "$WORK/down.bin")" ] || fail "upload differs"
$C "$URL/" > "$WORK/list.txt" || fail "curl LIST"
grep -q "big.bin" "$WORK/list.txt" && grep -q "drop/" "$WORK/list.txt" || fail "LIST lacks names: $(cat "$WORK/list.txt")"
$C -l "$URL/" > "$WORK/nlst.txt" || fail "curl NLST"
grep -qx "text.txt" "$WORK/nlst.txt" || fail "NLST lacks text.txt"
$C "$URL/text.txt;type=a" -o "$WORK/text.txt" || fail "curl ASCII download"
cmp -s "$WORK/text.txt" "$R/pub/text.txt" || fail "ASCII download through curl differs"
# A refused upload: nothing written.
$C --ftp-method nocwd -T "$R/pub/readme.txt" "ftp://bob:pw2@192.0.2.2//pub/readme2.txt" 2>/dev/null && fail "bob stored in a read-only directory"
[ -e "$R/pub/readme2.txt" ] && fail "a refused upload left a file"
rm -f "$R/pub/up.bin"

# ---- lftp, active mode ----
cat > "$WORK/lftp.cmds" <<LFTP
set ftp:passive-mode off
set net:max-retries 1
set net:timeout 10
open -u alice,pw 192.0.2.2
cls -1 > $WORK/lftp_cls.txt
get big.bin -o $WORK/lftp.bin
put $R/pub/text.txt -o lftp_up.txt
mkdir lftpdir
rmdir lftpdir
bye
LFTP
timeout 60 nsx lftp -f "$WORK/lftp.cmds" > "$WORK/lftp.out" 2>&1 || fail "lftp: $(cat "$WORK/lftp.out")"
[ "$(sha256sum < "$WORK/lftp.bin")" = "$(sha256sum < "$R/pub/big.bin")" ] || fail "lftp download differs"
cmp -s "$R/pub/lftp_up.txt" "$R/pub/text.txt" || fail "lftp upload differs"
grep -q "big.bin" "$WORK/lftp_cls.txt" || fail "lftp's listing lacks big.bin: $(cat "$WORK/lftp_cls.txt")"
rm -f "$R/pub/lftp_up.txt"

# ---- replies, resume, refusals and bad input ----
timeout 120 nsx /usr/bin/python3 "$DRX_SRC/tests/ftp/ftp_server_probe.py" 192.0.2.2 "$R" || fail "protocol probe"
grep -q "vanished.bin: client gone" "$R"/logs/* || fail "the vanished upload is not logged as incomplete"
grep -q "STOR /pub/drop/new.txt" "$R"/logs/* || fail "uploads are not logged"

# No session process is left behind by the 200 connections and the rest.
sleep 1
drx_cmd "ps"
sleep 0.5
n=$(grep -c "FTP Server" "$DRX_LOG")
[ "$n" -le 1 ] || fail "$n FTP session processes left"

# ---- one client data port again and again ----
# The server closes a download first and keeps that connection in time
# wait; the client's system may hand out the same port to the next
# transfer, and the next data connection must still come up.
timeout 30 nsx /usr/bin/python3 - <<'PY' || fail "a data port used again"
import socket
s = socket.create_connection(("192.0.2.2", 21), timeout=10)
f = s.makefile("rb")
def reply():
    while True:
        l = f.readline().decode()
        if len(l) < 4 or l[3] != "-":
            return l
reply()
for line in (b"USER alice", b"PASS pw", b"TYPE I"):
    s.sendall(line + b"\r\n"); reply()
for i in range(3):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("192.0.2.1", 40001)); ls.listen(1); ls.settimeout(8)
    s.sendall(b"PORT 192,0,2,1,156,65\r\n"); assert reply().startswith("200")
    s.sendall(b"RETR readme.txt\r\n"); r = reply()
    assert r.startswith("150"), "round %d: %s" % (i, r)
    d, _ = ls.accept()
    data = b""
    while True:
        b = d.recv(4096)
        if not b:
            break
        data += b
    d.close(); ls.close()
    r = reply()
    assert data == b"readme\n" and r.startswith("226"), "round %d: %r %s" % (i, data, r)
PY
# The same with curl: with twenty ports to choose from (ten for listening,
# ten for connecting), the client's system hands out again ports the server
# still holds in time wait, for the data connections and the control
# connections alike; eight runs meet one almost surely.
ports=$(nsx sysctl -n net.ipv4.ip_local_port_range)
nsx sysctl -qw net.ipv4.ip_local_port_range="40000 40019" || fail "port range"
for i in $(seq 8); do
    $C "$URL/readme.txt" -o "$WORK/few$i.txt" || fail "curl run $i with few ports"
    cmp -s "$WORK/few$i.txt" "$R/pub/readme.txt" || fail "curl run $i with few ports: file differs"
done
nsx sysctl -qw net.ipv4.ip_local_port_range="$ports"

# ---- a data connection that never comes up, and the inactivity limit ----
nsx nft -f - <<'NFT' || fail "nft"
table inet ftptest {
    chain input {
        type filter hook input priority 0;
        tcp dport 4001 drop
    }
}
NFT
drx_cmd "ftptdisc 2"
timeout 30 nsx /usr/bin/python3 - <<'PY' || fail "data connection or inactivity limit"
import socket, time
s = socket.create_connection(("192.0.2.2", 21), timeout=20)
f = s.makefile("rb")
def reply():
    while True:
        l = f.readline().decode()
        if len(l) < 4 or l[3] != "-":
            return l
reply()
for line in (b"USER alice", b"PASS pw", b"PORT 192,0,2,1,15,161"):
    s.sendall(line + b"\r\n"); r = reply()
t = time.time()
s.sendall(b"RETR readme.txt\r\n")
r = reply()
assert r.startswith("150"), r
r = reply()
assert r.startswith("425"), r
assert time.time() - t < 10, "425 came too late"
t = time.time()
assert f.readline() == b"", "idle session not closed"
assert 1 < time.time() - t < 8, "closed after %.1f s" % (time.time() - t)
PY
echo PASS
