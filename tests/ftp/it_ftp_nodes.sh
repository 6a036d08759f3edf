#!/usr/bin/env bash
# Two drx nodes on bridged TAPs: one serves FTP, the other's client uses
# this system's own commands on it.  RSME and RPUT resume an interrupted
# download and upload and end byte-identical; a resume whose byte sum does
# not match starts over instead of gluing the rest onto wrong bytes; ASCII
# transfers go LZW-compressed after XLZW.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin ftpnod
TAPA="${TAP:0:13}a"
TAPB="${TAP:0:13}b"
BR="${TAP:0:12}br"
nsx ip tuntap add dev "$TAPA" mode tap || fail "TAP $TAPA"
nsx ip tuntap add dev "$TAPB" mode tap || fail "TAP $TAPB"
nsx ip link add "$BR" type bridge || fail "bridge"
for d in "$TAPA" "$TAPB"; do
    nsx ip link set "$d" master "$BR"
    nsx ip link set "$d" up
done
nsx ip addr add 192.0.2.1/24 dev "$BR"
nsx ip link set "$BR" up

RA=$WORK/ra RB=$WORK/rb
mkdir -p "$RA/pub" "$RB"
/usr/bin/python3 -c 'import sys,os; sys.stdout.buffer.write(bytes(range(256))*4096 + os.urandom(4*1048576))' > "$WORK/big.bin"
for i in $(seq 4000); do echo "line $i of the text file, repeated words words words"; done > "$WORK/text.txt"
cp "$WORK/big.bin" "$WORK/text.txt" "$RA/pub/"
printf 'dave pw /pub 7\n' > "$RA/ftpusers"
printf '192.0.2.2 dave pw\n' > "$RB/net.rc"

# Interrupted copies: the first part of the file, and a first part with
# one byte changed.
head -c 3000001 "$WORK/big.bin" > "$RB/part.bin"
head -c 3000001 "$WORK/big.bin" > "$RB/bad.bin"
printf '\xff' | dd of="$RB/bad.bin" bs=1 seek=1234 conv=notrunc status=none
cp "$WORK/big.bin" "$RB/up.bin"
head -c 2500000 "$WORK/big.bin" > "$RA/pub/up.bin"
cp "$WORK/big.bin" "$RB/upbad.bin"
head -c 2500000 "$WORK/big.bin" > "$RA/pub/upbad.bin"
printf '\x00\x01' | dd of="$RA/pub/upbad.bin" bs=1 seek=99 conv=notrunc status=none
cp "$WORK/text.txt" "$RB/text_up.txt"
echo "two dots" > "$RA/pub/two.dots.txt"
echo "m1" > "$RB/m1.up"
echo "m2" > "$RB/m2.up"
# A list file for mget: remote names with directories; the local names
# are what follows the last separator.
mkdir -p "$RA/pub/lst"
echo "la" > "$RA/pub/lst/la.txt"
echo "lb" > "$RA/pub/lst/lb.txt"
printf '/pub/lst/la.txt\nlst/lb.txt\n\n' > "$RB/getlist"

node() {   # node ROOTNAME ADDRESS TAP EXTRA
    drx_start "ip address $2
hostname node$1
tcp mss 1460
tcp irtt 300
tcp window 32768
attach 3c500 $3 3 arpa ec0 5 1500 $2
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
$4" "$NS" "$1"
}
node ra 192.0.2.2 "$TAPA" "start ftp"
A_LOG=$DRX_LOG A_PID=$DRX_PID
node rb 192.0.2.3 "$TAPB" "ftpclzw on"
retry 10 nsx ping -c1 -W1 192.0.2.2 || fail "node A does not answer"
retry 10 nsx ping -c1 -W1 192.0.2.3 || fail "node B does not answer"

cat > "$RB/cmds" <<'CMDS'
verbose 2
resume big.bin part.bin
resume big.bin bad.bin
rput up.bin
rput upbad.bin
ascii
get text.txt
put text_up.txt
binary
mget two*
mput *.up
lmkdir sub
lcd sub
get text.txt
lcd ..
mget @getlist @nosuch
batch on
ascii
get text.txt textb.txt
binary
get big.bin bigb.bin
get nosuch.bin nosuch.bin
put m1.up m1b.up
dir lst
batch off
verbose 0
view two.dots.txt
quit
CMDS
drx_cmd "ftp 192.0.2.2 cmds"
drx_wait "FTP session .* closed" 60 || fail "the session did not end"

same() { [ "$(sha256sum < "$1")" = "$(sha256sum < "$2")" ] || fail "$3: $1 differs"; }
grep -q "Defaulting to binary mode transfers" "$DRX_LOG" || fail "an MSDOS server does not make transfers binary"
same "$RB/part.bin" "$WORK/big.bin" "resumed download"
grep -q "RSME big.bin: 2242879 bytes" "$DRX_LOG" || fail "the resumed download did not fetch only the rest"
same "$RB/bad.bin" "$WORK/big.bin" "download whose resume did not match"
grep -q "Resume of big.bin refused: the parts differ; fetching it whole" "$DRX_LOG" || fail "mismatch not reported"
same "$RA/pub/up.bin" "$WORK/big.bin" "resumed upload"
grep -q "STOR up.bin: 2742880 bytes" "$DRX_LOG" || fail "the resumed upload did not send only the rest"
same "$RA/pub/upbad.bin" "$WORK/big.bin" "upload whose resume did not match"
grep -q "Can't send upbad.bin: files are different" "$DRX_LOG" || fail "upload mismatch not reported"
same "$RB/text.txt" "$WORK/text.txt" "ASCII download with LZW"
same "$RA/pub/text_up.txt" "$WORK/text.txt" "ASCII upload with LZW"
[ "$(grep -c "^299 " "$DRX_LOG")" -ge 2 ] || fail "XLZW was not agreed for the ASCII transfers"
grep -q "425 Bad checksum" "$DRX_LOG" || fail "the server did not refuse the wrong sum"
[ "$(cat "$RB/two.dots" 2>/dev/null)" = "two dots" ] || fail "mget did not keep one dot of the local name"
[ "$(cat "$RA/pub/m1.up")$(cat "$RA/pub/m2.up")" = "m1m2" ] || fail "mput did not send both files"
grep -q "Directory sub Created" "$DRX_LOG" || fail "lmkdir"
grep -q "Local Directory - C:/sub" "$DRX_LOG" || fail "lcd"
same "$RB/sub/text.txt" "$WORK/text.txt" "get into the session's own directory"
grep -qx "two dots" "$DRX_LOG" || fail "view did not show the file"
[ "$(cat "$RB/la.txt" 2>/dev/null)$(cat "$RB/lb.txt" 2>/dev/null)" = "lalb" ] || fail "mget from a list file"
grep -q "Can't open listfile: nosuch" "$DRX_LOG" || fail "a missing list file is not reported"
# Batched: the TYPE and PORT replies are read after the transfer command,
# and a refused transfer leaves the replies in step for the next ones.
same "$RB/textb.txt" "$WORK/text.txt" "batched ASCII download"
same "$RB/bigb.bin" "$WORK/big.bin" "batched binary download"
[ "$(cat "$RA/pub/m1b.up" 2>/dev/null)" = "m1" ] || fail "batched upload after a refused one"
grep -q "^550 .*nosuch.bin" "$DRX_LOG" || fail "the refused batched download was not reported"
grep -q "^la.txt .* lb.txt " "$DRX_LOG" || fail "batched listing"

# Typed at the session: the login asks for the user and the password when
# the host login file does not know the host; unknown words go to the server.
: > "$RB/net.rc"
drx_cmd "ftp 192.0.2.2"
drx_wait "Enter user name" 10 || fail "no user name prompt"
drx_cmd "dave"
drx_wait "Password: " 10 || fail "no password prompt"
drx_cmd "pw"
drx_wait "ftp> syst" 10 || fail "typed login failed"
drx_cmd "xpwd"
drx_wait '257 "/pub" is current directory' 10 || fail "a typed server command got no reply"
drx_cmd "get"
drx_wait "Usage: get <remotefile> <localfile>" 10 || fail "no usage for get"
drx_cmd "quit"
for _ in $(seq 100); do
    [ "$(grep -c "FTP session .* closed" "$DRX_LOG")" -ge 2 ] && break
    sleep 0.1
done
[ "$(grep -c "FTP session .* closed" "$DRX_LOG")" -ge 2 ] || fail "quit did not end the typed session"
grep -q "PASS pw" "$DRX_LOG" && fail "the password was shown"
echo PASS
