#!/usr/bin/env bash
# drx's FTP client ("ftp <host> <command file>") against two real servers
# on the kernel's side of a TAP: pyftpdlib and vsftpd, each started here
# with its own configuration.  Binary files come back byte-identical both
# ways, ASCII files with their line ends as they were, and the listings and
# directory commands get the servers' answers.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin ftpcli
netns_tap
/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null || netns_skip "python3-pyftpdlib not installed"
command -v vsftpd >/dev/null || netns_skip "vsftpd not installed"

R=$WORK/root
mkdir -p "$R" "$WORK/py" "$WORK/vs/incoming"
/usr/bin/python3 -c 'import sys,os; sys.stdout.buffer.write(bytes(range(256))*4096 + os.urandom(10485760-1048576))' > "$WORK/big.bin"
for i in $(seq 3000); do echo "line $i of the text file"; done > "$WORK/text.txt"
cp "$WORK/big.bin" "$WORK/text.txt" "$WORK/py/"
cp "$WORK/big.bin" "$WORK/text.txt" "$R/"
mkdir -p "$WORK/py/sub"
cp "$WORK/big.bin" "$WORK/text.txt" "$WORK/vs/"
chown ftp "$WORK/vs/incoming"
chmod 755 "$WORK" "$WORK/vs"

drx_start "ip address 192.0.2.2
hostname drxcli
tcp mss 1460
tcp irtt 300
tcp window 32768
attach 3c500 $TAP 3 arpa ec0 5 1500 192.0.2.2
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0"
retry 10 nsx ping -c1 -W1 192.0.2.2 || fail "drx does not answer on the TAP"

# ftp_session CMDFILE: run drx's client on it and wait for the session's end.
ftp_session() {
    local n
    n=$(grep -c "FTP session .* closed" "$DRX_LOG")
    drx_cmd "ftp ${HOST:-192.0.2.1} $1"
    for _ in $(seq 600); do
        [ "$(grep -c "FTP session .* closed" "$DRX_LOG")" -gt "$n" ] && return 0
        sleep 0.1
    done
    fail "the FTP session with $1 did not end"
}

same() { [ "$(sha256sum < "$1")" = "$(sha256sum < "$2")" ] || fail "$3: $1 and $2 differ"; }

# ---- pyftpdlib ----
nsx /usr/bin/python3 - "$WORK/py" > "$WORK/py.log" 2>&1 <<'PY' &
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
a = DummyAuthorizer()
a.add_user("carol", "pw3", sys.argv[1], perm="elradfmwMT")
FTPHandler.authorizer = a
FTPHandler.permit_foreign_addresses = False
FTPServer(("192.0.2.1", 21), FTPHandler).serve_forever()
PY
netns_track $!
retry 10 nsx bash -c 'exec 3<>/dev/tcp/192.0.2.1/21' || fail "pyftpdlib does not listen"
printf '192.0.2.1 carol pw3\n' > "$R/net.rc"
cat > "$R/py.cmds" <<'CMDS'
verbose 2
binary
get big.bin py_big.bin
put big.bin up_big.bin
ascii
get text.txt py_text.txt
put text.txt up_text.txt
dir
ls
mkdir newdir
cd sub
cd ..
rmdir newdir
site help
quit
CMDS
ftp_session py.cmds
same "$R/py_big.bin" "$WORK/big.bin" "binary get from pyftpdlib"
same "$WORK/py/up_big.bin" "$WORK/big.bin" "binary put to pyftpdlib"
same "$R/py_text.txt" "$WORK/text.txt" "ASCII get from pyftpdlib"
same "$WORK/py/up_text.txt" "$WORK/text.txt" "ASCII put to pyftpdlib"
grep -q "230 " "$DRX_LOG" || fail "no login reply shown"
grep -Eq "big\.bin$" "$DRX_LOG" || fail "ls shows no names"
grep -Eq "^-.* text\.txt" "$DRX_LOG" || fail "dir shows no full listing"
grep -q "257 \"/newdir\"" "$DRX_LOG" || fail "mkdir not answered"
[ -d "$WORK/py/newdir" ] && fail "rmdir did not remove the directory"
grep -q "250 \"/sub\" is the current directory" "$DRX_LOG" || fail "cd not answered"
grep -Eq "^50[0-9].*(SITE|site)|^214|^500" "$DRX_LOG" || fail "an unknown command is not passed to the server"

# ---- vsftpd, on a second address of the kernel's side ----
nsx ip addr add 192.0.2.3/24 dev "$TAP"
cat > "$WORK/vsftpd.conf" <<CONF
listen=YES
listen_address=192.0.2.3
background=NO
anonymous_enable=YES
anon_root=$WORK/vs
no_anon_password=YES
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
local_enable=NO
connect_from_port_20=NO
pasv_enable=NO
port_enable=YES
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
# Convert line ends in ASCII mode, both ways, as the protocol asks.
ascii_upload_enable=YES
ascii_download_enable=YES
CONF
nsx vsftpd "$WORK/vsftpd.conf" > "$WORK/vs.out" 2>&1 &
netns_track $!
retry 10 nsx bash -c 'exec 3<>/dev/tcp/192.0.2.3/21' || fail "vsftpd does not listen: $(cat "$WORK/vs.out")"
printf '192.0.2.3 anonymous guest@\n' > "$R/net.rc"
cat > "$R/vs.cmds" <<'CMDS'
verbose 2
binary
get big.bin vs_big.bin
put big.bin incoming/up_big.bin
ascii
get text.txt vs_text.txt
put text.txt incoming/up_text.txt
ls
quit
CMDS
HOST=192.0.2.3 ftp_session vs.cmds
same "$R/vs_big.bin" "$WORK/big.bin" "binary get from vsftpd"
same "$WORK/vs/incoming/up_big.bin" "$WORK/big.bin" "binary put to vsftpd"
same "$R/vs_text.txt" "$WORK/text.txt" "ASCII get from vsftpd"
same "$WORK/vs/incoming/up_text.txt" "$WORK/text.txt" "ASCII put to vsftpd"
grep -q "230 Login successful" "$DRX_LOG" || fail "no vsftpd login"

# ---- a server that accepts a transfer and never connects back ----
# "session" shows the data connection as the session's second socket and
# "abort" ends the wait at once.
nsx ip addr add 192.0.2.4/24 dev "$TAP"
nsx /usr/bin/python3 - > "$WORK/mute.log" 2>&1 <<'PY' &
import socket
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("192.0.2.4", 21))
l.listen(1)
while True:
    c, _ = l.accept()
    f = c.makefile("rb")
    try:
        c.sendall(b"220 mute server\r\n")
        for line in f:
            w = line.split()[0].upper() if line.split() else b""
            reply = {b"USER": b"331 pw", b"PASS": b"230 ok", b"SYST": b"215 UNIX",
                     b"RETR": b"150 here it comes", b"QUIT": b"221 bye"}.get(w, b"200 ok")
            c.sendall(reply + b"\r\n")
            if w == b"QUIT":
                break
    except OSError:
        pass
    f.close()
    c.close()
PY
netns_track $!
retry 10 nsx bash -c 'exec 3<>/dev/tcp/192.0.2.4/21' || fail "the mute server does not listen"
sleep 0.3
printf '192.0.2.4 eve pw\n' > "$R/net.rc"
drx_cmd "ftp 192.0.2.4"
drx_wait "150 here it comes" 5 && fail "a transfer started before it was asked for"
drx_wait "ftp> " 10 || fail "no prompt from the mute server's session"
drx_cmd "get never.bin"
drx_wait "150 here it comes" 10 || fail "the transfer was not started"
printf '\033[21~session\n' >&"$DRX_IN"
drx_wait "^ +[0-9]+ +FTP +0 +0 Listen" 5 || fail "the data connection is not listed with its session"
t0=$(date +%s)
printf '\033[21~abort 1\n' >&"$DRX_IN"
sleep 0.5
closed=$(grep -c "FTP session 1 closed" "$DRX_LOG")
printf '\033OPquit\n' >&"$DRX_IN"     # F1: back to the FTP session
for _ in $(seq 100); do
    [ "$(grep -c "FTP session 1 closed" "$DRX_LOG")" -gt "$closed" ] && break
    sleep 0.1
done
[ "$(grep -c "FTP session 1 closed" "$DRX_LOG")" -gt "$closed" ] || fail "abort did not end the waiting transfer"
[ $(( $(date +%s) - t0 )) -lt 8 ] || fail "abort took too long"

# Only the console's own sockets are left.
drx_cmd "socket"
sleep 0.5
grep -Eq "^ *[0-9]+ +TCP " "$DRX_LOG" && fail "a TCP socket is left after the sessions"
echo PASS
