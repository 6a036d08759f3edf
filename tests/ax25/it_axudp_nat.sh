#!/usr/bin/env bash
# Two drx nodes linked over AX.25-over-UDP across a NAT (nftables masquerade
# in a router namespace).  The inside node connects out; the outside node
# knows it only as a dynamic row and answers where its frames came from.
# With a keepalive the link survives idle time longer than the NAT's UDP
# timeout; without one the NAT forgets the mapping and the outside node's
# text never arrives.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
command -v nft >/dev/null || netns_skip "nftables not installed"
netns_begin axnat
NS_IN=$NS
NS_NAT=$(netns_new axnatr) || fail "namespace"
NETNS_LIST+=("$NS_NAT")
NS_OUT=$(netns_new axnato) || fail "namespace"
NETNS_LIST+=("$NS_OUT")
idx=$(( $$ % 100000 ))
ip link add "vi$idx" netns "$NS_IN" type veth peer name "vr$idx" netns "$NS_NAT" || fail "veth"
ip link add "vo$idx" netns "$NS_OUT" type veth peer name "vs$idx" netns "$NS_NAT" || fail "veth"
ip -n "$NS_IN" addr add 198.51.100.2/24 dev "vi$idx"
ip -n "$NS_NAT" addr add 198.51.100.1/24 dev "vr$idx"
ip -n "$NS_NAT" addr add 203.0.113.1/24 dev "vs$idx"
ip -n "$NS_OUT" addr add 203.0.113.2/24 dev "vo$idx"
for l in "$NS_IN vi$idx" "$NS_NAT vr$idx" "$NS_NAT vs$idx" "$NS_OUT vo$idx"; do set -- $l; ip -n "$1" link set "$2" up; done
ip -n "$NS_IN" route add default via 198.51.100.1
ip netns exec "$NS_NAT" sysctl -qw net.ipv4.ip_forward=1
# A NAT that forgets an idle UDP mapping after 3 s.
ip netns exec "$NS_NAT" sysctl -qw net.netfilter.nf_conntrack_udp_timeout=3 2>/dev/null
ip netns exec "$NS_NAT" sysctl -qw net.netfilter.nf_conntrack_udp_timeout_stream=3 2>/dev/null
ip netns exec "$NS_NAT" nft -f - <<NFT || fail "nft"
table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "vs$idx" masquerade; }
}
NFT

scenario() {
    local keep=$1 tag=$2
    drx_start "ax25 mycall N0OUT
ax25 t3 600000
attach axudp ax0 10093 256
axip ax0 add N0IN 0.0.0.0 dynamic" "$NS_OUT" "out$tag"
    local OUT_IN=$DRX_IN OUT_LOG=$DRX_LOG OUT_PID=$DRX_PID
    drx_start "ax25 mycall N0IN
ax25 t3 600000
attach axudp ax0 10093 256
axip ax0 add N0OUT 203.0.113.2 10093 keepalive $keep" "$NS_IN" "in$tag"
    local IN_IN=$DRX_IN IN_LOG=$DRX_LOG IN_PID=$DRX_PID
    STOP_PIDS="$OUT_PID $IN_PID"
    sleep 0.5
    printf 'connect ax0 N0OUT\n' >&"$IN_IN"
    for _ in $(seq 50); do grep -Eq "AX25 session [0-9]+ connected to N0OUT" "$IN_LOG" && break; sleep 0.1; done
    grep -Eq "AX25 session [0-9]+ connected to N0OUT" "$IN_LOG" || { DRX_LOG=$IN_LOG; fail "[$tag] inside node could not connect out through the NAT"; }
    # Idle for longer than the NAT remembers.
    sleep 7
    printf 'connect ax0 N0IN\n' >&"$OUT_IN"
    sleep 1
    printf 'hello through the nat %s\n' "$tag" >&"$OUT_IN"
    for _ in $(seq 40); do grep -q "hello through the nat $tag" "$IN_LOG" && return 0; sleep 0.1; done
    return 1
}

scenario 1 ka || { DRX_LOG=$WORK/inka.log; fail "with keepalive the outside node's text did not arrive"; }
for p in $STOP_PIDS; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
# The NAT's mappings of the first round go with it.
ip netns exec "$NS_NAT" conntrack -F 2>/dev/null || sleep 4
if scenario 0 nk; then
    fail "without keepalive the text arrived: the NAT kept its mapping, so the test proves nothing"
fi
echo "PASS: AXUDP through NAT: learned address answered, keepalive holds the mapping, none loses it"
