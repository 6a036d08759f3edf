#!/usr/bin/env bash
# The metrics of an AX.25 link: two nodes joined over AX.25-over-UDP on the
# namespace's loopback, a connection carrying text; node A's endpoint shows
# the link connected with its I frames, the AXUDP row's traffic, and passes
# promtool.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
netns_begin metl
drx_start "ax25 mycall NB1BBB
attach axudp ax0 20094 256
axip ax0 add NA1AAA 127.0.0.1 20093" "$NS" b
B_IN=$DRX_IN
drx_start "ax25 mycall NA1AAA
attach axudp ax0 20093 256
axip ax0 add NB1BBB 127.0.0.1 20094
metrics 19101" "$NS" a
drx_wait 'zavo>' 5 || fail "no start"
drx_cmd "connect ax0 NB1BBB"
drx_wait "AX25 session [0-9]+ connected to NB1BBB" 5 || fail "no link"
printf 'connect ax0 NA1AAA\n' >&"$B_IN"
sleep 0.5
for i in 1 2 3 4 5; do drx_cmd "line $i of some text for the link"; done
printf 'a reply from b\n' >&"$B_IN"
drx_wait "a reply from b" 5 || fail "no reply over the link"
m=$(nsx curl -s --max-time 3 http://127.0.0.1:19101/metrics) || fail "no metrics"
lbl='{interface="ax0",local="NA1AAA",remote="NB1BBB"}'
echo "$m" | grep -qF "drx_ax25_link_state$lbl 5" || fail "link not shown connected: $(echo "$m" | grep link_state)"
sent=$(echo "$m" | grep -F "drx_ax25_link_i_frames_sent_total$lbl" | awk '{print $2}')
rcvd=$(echo "$m" | grep -F "drx_ax25_link_i_frames_received_total$lbl" | awk '{print $2}')
[ "${sent:-0}" -ge 1 ] && [ "${rcvd:-0}" -ge 1 ] || fail "I frames sent ${sent:-?}, received ${rcvd:-?}"
peer=$(echo "$m" | grep -F 'drx_axip_peer_frames_sent_total{interface="ax0",station="NB1BBB"}' | awk '{print $2}')
[ "${peer:-0}" -ge 3 ] || fail "AXUDP row sent ${peer:-?} frames"
if command -v promtool >/dev/null; then
    out=$(echo "$m" | promtool check metrics 2>&1) || fail "promtool: $out"
fi
echo "PASS: link metrics: connected, $sent I frames out, $rcvd in, AXUDP row $peer frames"
