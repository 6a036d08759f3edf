#!/usr/bin/env bash
# An operator's AX.25 connect in plain mode: node A connects to node B over
# a pty pair, B's listener hands the call to the mailbox, "bye" there drops
# the link, and A's console must come back to the command session and go on
# answering commands.
set -u
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
for n in a b; do
    mkdir -p "$work/$n/spool" "$work/$n/logs"
    cp "$DRX_SRC/demo/autoexec.drx" "$work/$n/autoexec.drx"
done
socat pty,raw,echo=0,link="$work/pty0" pty,raw,echo=0,link="$work/pty1" 2>/dev/null &
pids+=($!)
for i in $(seq 1 50); do [ -e "$work/pty0" ] && [ -e "$work/pty1" ] && break; sleep 0.1; done
mkfifo "$work/b.in"
sleep 30 > "$work/b.in" &
pids+=($!)
"$DRX_BIN" -d "$work/b" < "$work/b.in" > "$work/b.out" 2>&1 &
pids+=($!)
printf 'ax25 mycall N0BBB\nattach asy %s 0 ax25 tnc0 4096 256 9600\nstart ax25\n' "$work/pty1" > "$work/b.in"
out=$( (printf 'ax25 mycall N0AAA\nattach asy %s 0 ax25 tnc0 4096 256 9600\n' "$work/pty0"
        sleep 2; printf 'connect tnc0 N0BBB\n'; sleep 2; printf 'hello\n'; sleep 2; printf 'bye\n'; sleep 2
        printf 'hostname qa-after\nhostname\n'; sleep 1; printf 'exit\ny\n') |
      timeout 30 "$DRX_BIN" -d "$work/a" 2>&1)
fail=0
grep -Eq 'AX25 session [0-9]+ connected to N0BBB' <<<"$out" || { echo "no connection"; fail=1; }
grep -Eq 'AX25 session [0-9]+ closed: ' <<<"$out" || { echo "no disconnect"; fail=1; }
grep -q '^qa-after$' <<<"$out" || { echo "console dead after the session ended"; fail=1; }
[ $fail = 0 ] || { printf '%s\n' "$out" | tail -15; tail -5 "$work/b.out"; }
exit $fail
