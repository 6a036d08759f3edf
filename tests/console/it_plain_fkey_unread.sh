#!/usr/bin/env bash
# F10 must leave a session whose process never reads its keyboard (an
# interval ping) promptly, even after a line was typed into that session.
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/spool" "$work/root/logs"
: > "$work/root/autoexec.drx"
start=$(date +%s)
out=$( (printf 'ping 127.0.0.1 0 300\n'; sleep 1.5; printf '\n'; sleep 0.5
        printf '\033[21~'; sleep 0.5; printf 'session\n'; sleep 1; printf 'exit\ny\n') |
      timeout 30 "$DRX_BIN" -d "$work/root" 2>&1)
took=$(( $(date +%s) - start ))
fail=0
grep -q ' #  S#  Sw Type' <<<"$out" || { echo "session list missing"; fail=1; }
grep -q 'Ping' <<<"$out" || { echo "ping session missing"; fail=1; }
grep -q 'Exiting' <<<"$out" || { echo "no exit"; fail=1; }
# The script itself takes about 4 s and exit waits 3 s.
if [ "$took" -gt 12 ]; then echo "took ${took}s: F10 was held up"; fail=1; fi
[ $fail = 0 ] || printf '%s\n' "$out" | tail -20
exit $fail
