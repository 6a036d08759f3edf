#!/usr/bin/env bash
# The mailbox's file commands over TCP: listing, text and uuencoded
# downloads (the uuencoded form through the standard uudecode gives the same
# bytes), uploads ended normally, aborted and cut by a dropped connection,
# "zap", and names that must stay inside the account's directories.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/mailbox/mbox_common.sh"
command -v uudecode >/dev/null || netns_skip "uudecode (sharutils) missing"
netns_begin mbfiles
netns_tap "$TAP" 192.0.2.1/24
mbox_start_node ""
R=$WORK/root
P='>\r\n'
mkdir -p "$R/pub/up" "$R/private"
echo "files pw6 /pub/up 3 /pub 1" >> "$R/ftpusers"
printf 'read me\nsecond line\n' > "$R/pub/readme.txt"
echo "secret" > "$R/private/secret.txt"
echo "old" > "$R/pub/up/exist.txt"
head -c 100003 /dev/urandom > "$R/pub/bin.dat"
ln -s ../../private "$R/pub/up/privlink"

# --- listing, downloads, refused names ------------------------------------
mb e:'login: ' s:files e:'Password: ' s:pw6 e:"$P" \
   s:'w' e:'exist\.txt' e:"$P" \
   s:'w ..' e:'readme\.txt' e:"$P" \
   s:'w ../..' e:'Permission denied\.' e:"$P" \
   s:'d ../readme.txt' e:'read me\r\nsecond line\r\n' e:"$P" \
   s:'d nothere.txt' e:'Can.t open "/pub/up/nothere\.txt": No such file or directory' e:"$P" \
   s:'d ../../private/secret.txt' e:'Permission denied\.' e:"$P" \
   s:'d privlink/secret.txt' e:'Permission denied\.' e:"$P" \
   s:'d /etc/passwd' e:'Permission denied\.' e:"$P" \
   s:'d ..\\..\\private\\secret.txt' e:'Permission denied\.' e:"$P" \
   s:'d con' e:'Permission denied\.' e:"$P" \
   s:'u a;b' e:'Permission denied\.' e:"$P" \
   s:'u a=b' e:'Permission denied\.' e:"$P" \
   s:'u ../new.txt' e:'Permission denied\.' e:"$P" \
   s:'u exist.txt' e:'Permission denied\.' e:"$P" \
   s:'z exist.txt' e:'Permission denied\.' e:"$P" \
   s:'bye' || fail "listing and refused names"
[ -e "$R/a;b" ] || [ -e "$R/pub/up/a=b" ] && fail "a refused name was created"
[ "$(cat "$R/pub/up/exist.txt")" = old ] || fail "a protected file was overwritten"

# --- uploads ---------------------------------------------------------------
mb e:'login: ' s:files e:'Password: ' s:pw6 e:"$P" \
   s:'u note.txt' e:'Send file,  End with /EX or \^Z in first column \(\^A aborts\):' \
   s:'line one' s:'  line two' s:'/EX' e:"$P" \
   s:'uu ab.txt' e:'Send file' s:'doomed' s:'\x01' e:'Msg aborted' e:"$P" \
   s:'u z.txt' e:'Send file' s:'kept' s:'\x1a' e:"$P" \
   s:'bye' || fail "uploads"
[ "$(cat "$R/pub/up/note.txt")" = $'line one\n  line two' ] || fail "uploaded text differs: $(cat -A "$R/pub/up/note.txt")"
[ "$(cat "$R/pub/up/z.txt")" = kept ] || fail "an upload ended by ^Z lost its text"
[ -e "$R/pub/up/ab.txt" ] && fail "an aborted upload left a file"

# A dropped connection in the middle leaves nothing under the name, nor a
# temporary file, and the session is gone.
mb e:'login: ' s:files e:'Password: ' s:pw6 e:"$P" \
   s:'u cut.txt' e:'Send file' s:'half of it' w:0.3 x: || fail "cut upload dialogue"
for ((i = 0; i < 30; i++)); do
    [ "$(ls "$R/pub/up" | grep -c cut)" = 0 ] && break
    sleep 0.1
done
ls "$R/pub/up" | grep cut && fail "a cut upload left a file"
grep -q 'MBOX upload: /pub/up/note.txt' "$R/logs/"* || fail "upload not logged"

# --- zap -------------------------------------------------------------------
mb e:'login: ' s:fred e:'Password: ' s:secret e:"$P" \
   s:'z /pub/up/note.txt' e:"$P" \
   s:'z /pub/none' e:'Zap failed: No such file or directory' e:"$P" \
   s:'bye' || fail "zap"
[ -e "$R/pub/up/note.txt" ] && fail "zap left the file"
sleep 0.3
grep -q 'MBOX Zap: /pub/none' "$R/logs/"* || fail "a failed zap was not logged"

# --- uuencoded download, decoded by the standard tool ----------------------
nsx timeout 30 /usr/bin/python3 - "$DRX_SRC/tests/mailbox" "$WORK/got.uue" <<'EOF' || fail "DU transfer"
import sys, re
sys.path.insert(0, sys.argv[1])
from mbox_client import Client
c = Client("192.0.2.2", 23)
c.login("files", "pw6")
c.prompt()
c.send("du ../bin.dat")
m = c.expect(rb"(begin 755 /pub/bin\.dat\r?\n.*?\r?\nend\r?\nsize (\d+)\r?\n)", timeout=20)
open(sys.argv[2], "wb").write(m.group(1))
assert m.group(2) == b"100003", m.group(2)
c.prompt()
c.send("du ../nothing")
c.expect(rb"Can't open")
c.send("bye")
EOF
(cd "$WORK" && uudecode -o "$WORK/got.bin" "$WORK/got.uue") || fail "uudecode refused the download"
[ "$(sha256sum < "$WORK/got.bin")" = "$(sha256sum < "$R/pub/bin.dat")" ] || fail "uudecoded bytes differ"

echo PASS
