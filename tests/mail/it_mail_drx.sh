#!/usr/bin/env bash
# The mail store inside drx: indexes brought up to date at start, stale
# locks cleared (and their areas re-indexed) unless -l, -i, and the console
# commands "index" and "rewrite".  What drx writes must be byte-identical to
# what areatab writes for the same areas.
set -u
export TZ=UTC
work=$(mktemp -d /tmp/drx-maildrx-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail=0
note() { echo "FAIL: $*"; fail=1; }
expect() { grep -qF -- "$1" <<<"$out" || note "missing: $1"; }

fresh_root() {
    rm -rf "$work/root"
    cp -r "$DRX_SRC/tests/fixtures/spool" "$work/root"
    mkdir -p "$work/root/logs"
    : > "$work/root/autoexec.drx"
    printf '# test rules\n*@old.example $1@new.example r\n*@new.example $1@$h\n+@* $1\n' > "$work/root/spool/rewrite"
}
mail="$work/root/spool/mail"
run_drx() {   # run_drx <options...>, commands on standard input
    out=$(DRX_TEST_FAULT= timeout 60 "$DRX_BIN" -n "$@" -d "$work/root" 2>&1)
}
# An index with a valid header that claims no messages, newer than its text:
# only a forced rebuild or a stale lock makes drx look at it again.
fake_index() {
    printf '\001\000\000\000\000\000' > "$mail/$1.ind"
    touch -d '+1 hour' "$mail/$1.ind"
}
identical_to_areatab() {
    mkdir -p "$work/ref"
    rm -rf "$work/ref/root"; cp -r "$work/root" "$work/ref/root"
    "$AREATAB_BIN" -d "$work/ref/root" > /dev/null
    for a in all sysop empty ham/radio; do
        cmp -s "$mail/$a.ind" "$work/ref/root/spool/mail/$a.ind" || note "$1: $a.ind differs from areatab's"
    done
}

# 1. Start: missing indexes are built; a stale lock is removed and its
#    area's (wrong) index rebuilt; then the commands.
fresh_root
"$AREATAB_BIN" -d "$work/root" sysop > /dev/null
fake_index sysop
: > "$mail/sysop.lck"
run_drx <<'CMDS'
hostname node.example
rewrite joe@old.example
rewrite ann.b@elsewhere.example
rewrite ann@elsewhere.example
index sysop
index empty
index missingarea
index no.such.level
index *
exit
y
CMDS
expect "to: joe@node.example"
expect "to: ann.b@elsewhere.example"
expect "to: ann"
expect "Error writing index file for missingarea"
expect "Can not lock '$mail/no/such/level.txt'!"
[ -e "$mail/sysop.lck" ] && note "stale lock not removed at start"
ls "$mail"/*.lck "$mail"/ham/*.lck 2>/dev/null | grep -q . && note "a lock was left behind"
grep -q "removed 1 stale mail lock" "$work/root/logs/"* || note "stale lock removal not logged"
identical_to_areatab "start and index"

# 2. -l keeps stale locks, and the area behind one is not touched.
fresh_root
"$AREATAB_BIN" -d "$work/root" > /dev/null
fake_index all
: > "$mail/all.lck"
printf 'exit\ny\n' | { out=$(DRX_TEST_FAULT= timeout 60 "$DRX_BIN" -n -l -d "$work/root" 2>&1); }
[ -e "$mail/all.lck" ] || note "-l removed a lock"
[ "$(stat -c %s "$mail/all.ind")" = 6 ] || note "-l: a locked area was rebuilt"

# 3. -i rebuilds every index whatever its age.
rm -f "$mail/all.lck"
fake_index all
fake_index sysop
printf 'exit\ny\n' | { out=$(DRX_TEST_FAULT= timeout 60 "$DRX_BIN" -n -i -d "$work/root" 2>&1); }
identical_to_areatab "-i"

# 4. Without -i an up-to-date index is left alone.
fake_index all
printf 'exit\ny\n' | { out=$(DRX_TEST_FAULT= timeout 60 "$DRX_BIN" -n -d "$work/root" 2>&1); }
[ "$(stat -c %s "$mail/all.ind")" = 6 ] || note "an up-to-date index was rebuilt"

if [ $fail -ne 0 ]; then echo "---- output ----"; echo "$out"; exit 1; fi
echo PASS
