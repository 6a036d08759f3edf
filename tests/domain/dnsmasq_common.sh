# A namespace with drx on a TAP and dnsmasq on the kernel's side, serving a
# small zone x.test with 2-second TTLs.  Source after netns.sh; then
# dnsmasq_start [extra config lines] and drx_start as usual.

KERNEL=192.0.2.1
DRXADDR=192.0.2.2

dnsmasq_start() {
    command -v dnsmasq >/dev/null || netns_skip "dnsmasq not installed"
    DNS_LOG="$WORK/dnsmasq.log"
    cat > "$WORK/dnsmasq.conf" <<EOF
no-resolv
no-hosts
bind-interfaces
listen-address=$KERNEL
port=53
pid-file=
user=root
local=/x.test/
host-record=host.x.test,192.0.2.10
host-record=mail.x.test,192.0.2.25
host-record=kernel.x.test,$KERNEL
cname=www.x.test,host.x.test
mx-host=x.test,mail.x.test,10
ptr-record=10.2.0.192.in-addr.arpa,host.x.test
local-ttl=2
log-facility=$DNS_LOG
$*
EOF
    # Each query logged, unless a benchmark asks for quiet.
    [ -n "${DNS_QUIET:-}" ] || echo log-queries >> "$WORK/dnsmasq.conf"
    nsx dnsmasq --no-daemon --conf-file="$WORK/dnsmasq.conf" > "$WORK/dnsmasq.out" 2>&1 &
    netns_track $!
    local i
    for i in $(seq 50); do
        grep -q "started" "$DNS_LOG" 2>/dev/null && return 0
        sleep 0.1
    done
    cat "$WORK/dnsmasq.out" >&2
    fail "dnsmasq did not start"
}

# How many times dnsmasq was asked for NAME (type TYPE).
dns_asked() {
    grep -c "query\[$2\] $1 from" "$DNS_LOG" 2>/dev/null
}

drx_net() {
    printf '%s\n' "ip address $DRXADDR" "attach 3c500 $TAP 3 arpa ec0 5 1500" \
        "ifconfig ec0 netmask ffffff00" "ifconfig ec0 broadcast 192.0.2.255" "route add 192.0.2.0/24 ec0"
}

# Type a command and wait for REGEX in what drx prints after it.
drx_ask() {
    local cmd=$1 re=$2 secs=${3:-10} from i
    from=$(wc -c < "$DRX_LOG")
    drx_cmd "$cmd"
    for ((i = 0; i < secs * 10; i++)); do
        tail -c +"$((from + 1))" "$DRX_LOG" | grep -Eq "$re" && return 0
        kill -0 "$DRX_PID" 2>/dev/null || fail "drx exited while waiting for /$re/"
        sleep 0.1
    done
    fail "after '$cmd' no /$re/"
}
