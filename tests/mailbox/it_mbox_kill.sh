#!/usr/bin/env bash
# drx killed with SIGKILL while 20 mailbox users send to one area, three
# times: after each restart every message that was answered "Msg queued"
# is in the area exactly once, no message is there twice, and the area and
# its index agree.
set -u
. "$DRX_SRC/tests/fixtures/netns.sh"
. "$DRX_SRC/tests/mailbox/mbox_common.sh"
netns_begin mbkill
netns_tap "$TAP" 192.0.2.1/24
USERS=20
mbox_accounts
for ((i = 0; i < USERS; i++)); do echo "u$i pw /public 0x1" >> "$WORK/root/ftpusers"; done
SP=$WORK/root/spool
BOOT="hostname drxtest
ip address 192.0.2.2
attach 3c500 $TAP 3 arpa ec0 5 1500
ifconfig ec0 netmask ffffff00
route add 192.0.2.0/24 ec0
start telnet"

restart() {
    rm -f "$WORK/root.in"
    drx_start "$BOOT"
    retry 15 nsx ping -c 1 -W 1 192.0.2.2 || fail "drx does not answer ping after a restart"
}

queue_empty() {
    local i
    for ((i = 0; i < 150; i++)); do
        ls "$SP/mqueue" 2>/dev/null | grep -q '\.wrk$' || return 0
        sleep 0.1
    done
    return 1
}

: > "$WORK/confirmed"
restart
for round in 1 2 3; do
    nsx timeout 60 /usr/bin/python3 "$DRX_SRC/tests/mailbox/mbox_stress.py" send 192.0.2.2 $USERS 30 \
        "$WORK/round$round" &
    st=$!
    netns_track $st
    sleep "$(python3 -c 'import random; print(round(random.uniform(2.0, 4.0), 2))')"
    kill -9 "$DRX_PID"
    wait "$DRX_PID" 2>/dev/null
    wait $st
    cat "$WORK/round$round" >> "$WORK/confirmed"
    [ -s "$WORK/round$round" ] || fail "round $round: no message was queued before the kill"
    restart
    drx_cmd "smtp kick"
    queue_empty || fail "round $round: the queue did not empty after the restart"
    python3 "$DRX_SRC/tests/mailbox/area_check.py" "$SP/mail" || fail "round $round: area and index disagree"
    python3 "$DRX_SRC/tests/mailbox/area_check.py" "$SP/mail" --subjects | awk -F'\t' '$1=="pile"{print $2}' \
        | sort > "$WORK/inarea"
    dups=$(uniq -d "$WORK/inarea" | head -3)
    [ -z "$dups" ] || fail "round $round: messages twice in the area: $dups"
    missing=$(sort "$WORK/confirmed" | comm -23 - "$WORK/inarea" | head -3)
    [ -z "$missing" ] || fail "round $round: queued but not in the area: $missing"
    echo "round $round: $(wc -l < "$WORK/round$round") queued, $(wc -l < "$WORK/inarea") in the area"
done
echo PASS
