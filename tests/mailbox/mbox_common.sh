# Shared set-up of the mailbox integration tests: a drx on a TAP in its own
# namespace with the mailbox on TCP port 23, a few accounts and one public
# area.  Source after netns.sh.
MBOX_CLIENT="/usr/bin/python3 $DRX_SRC/tests/mailbox/mbox_client.py"

mbox_accounts() {
    local r=$WORK/root
    mkdir -p "$r/spool/mail"
    cat > "$r/ftpusers" <<X
fred secret / 0x7f
bob pw2 /public 0x1
joe pw4 /public 0x1
bad pw3 / 0x80
n0bbs bbspw / 0x2000
only pw5 / 0x400
X
    printf 'public  General bulletins\n#hidden comment\n' > "$r/spool/areas"
}

mbox_start_node() {
    mbox_accounts
    drx_start "hostname drxtest
ip address 192.0.2.2
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
start telnet
$1"
    retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping"
}

# mb STEP...: one client dialogue against the node.
mb() { nsx timeout 30 $MBOX_CLIENT 192.0.2.2 23 "$@"; }

# area_has AREA TEXT [SECONDS]: wait until the area text holds TEXT.
area_has() {
    local f=$WORK/root/spool/mail/$1.txt i
    for ((i = 0; i < ${3:-10} * 10; i++)); do
        grep -qF -- "$2" "$f" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
