#!/usr/bin/env bash
# A serial device is taken by one drx only: a second attach of the same pty
# (here through another name for it) is refused with the holder named, by
# the lock file or, where no lock directory can be written, by flock; the
# lock file goes when the holder exits.
set -u
command -v socat >/dev/null || { echo "socat missing"; exit 77; }
work=$(mktemp -d)
socat_pid=
cleanup() { [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/lock" "$work/r1" "$work/r2"
: > "$work/r1/autoexec.drx"; : > "$work/r2/autoexec.drx"
socat PTY,link="$work/tnc",raw PTY,link="$work/far",raw & socat_pid=$!
for _ in $(seq 1 50); do [ -e "$work/tnc" ] && break; sleep 0.1; done
ln -s "$(readlink -f "$work/tnc")" "$work/other-name"
fail=0

attach() { echo "attach asy $1 4 ax25 ax0 4096 256 9600"; }
for mode in lockfile flock; do
    dir="$work/lock"; [ $mode = flock ] && dir="$work/no-such-dir"
    export DRX_LOCK_DIR="$dir"
    (attach "$work/tnc"; sleep 3; printf 'exit\ny\n') | "$DRX_BIN" -d "$work/r1" > "$work/one.out" 2>&1 &
    holder=$!
    sleep 1
    out=$( (attach "$work/other-name"; sleep 0.3; printf 'exit\ny\n') | timeout 20 "$DRX_BIN" -d "$work/r2" 2>&1)
    if [ $mode = lockfile ]; then
        want="in use by process [0-9]+ \(drx\) \(lock $work/lock/LCK\.\.pts_[0-9]+\)"
    else
        want="in use by another process"
    fi
    grep -Eq "attach asy: $work/other-name: $want" <<<"$out" || { echo "FAIL: $mode: no refusal"; echo "$out"; fail=1; }
    wait $holder
    grep -q "in use" "$work/one.out" && { echo "FAIL: $mode: the first drx was refused"; cat "$work/one.out"; fail=1; }
    [ -z "$(ls "$work/lock")" ] || { echo "FAIL: $mode: lock file left: $(ls "$work/lock")"; fail=1; }
done
exit $fail
