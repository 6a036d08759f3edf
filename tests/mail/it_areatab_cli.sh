#!/usr/bin/env bash
# areatab's command line, messages and output, run as an operator would.
set -u
AREATAB=${AREATAB_BIN:-build/areatab}
SRC=${DRX_SRC:-.}
export TZ=UTC
work=$(mktemp -d /tmp/drx-areatab-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail=0
expect() {   # expect <description> <needle> <haystack>
    if ! grep -qF -- "$2" <<<"$3"; then
        echo "FAIL: $1: expected '$2' in:"; echo "$3" | sed 's/^/    /'; fail=1
    fi
}
reject() {
    if grep -qF -- "$2" <<<"$3"; then echo "FAIL: $1: did not expect '$2'"; fail=1; fi
}

# An empty spool has nothing to index.
mkdir -p "$work/empty/spool/mail"
out=$("$AREATAB" -d "$work/empty")
expect "empty spool" "NO files found to index !" "$out"
[ "$(head -c 8 <<<"$out")" = "AREATAB:" ] || { echo "FAIL: banner"; fail=1; }

# The fixture tree: every area is built, with its path on a File: line.
cp -r "$SRC/tests/fixtures/spool" "$work/root"
out=$("$AREATAB" -d "$work/root/")   # a trailing slash gives the same paths
expect "build all" "File: $work/root/spool/mail/all" "$out"
expect "build all" "File: $work/root/spool/mail/ham/radio" "$out"
expect "build all" "File: $work/root/spool/mail/sysop" "$out"
reject "build all" "Error" "$out"
reject "build all" "//" "$out"

# -s with an extension shows the index of the name without it; -S too.
out=$("$AREATAB" -d "$work/root" -s sysop.txt; "$AREATAB" -D "$work/root" -S SYSOP.TXT)
expect "show" "$work/root/spool/mail/sysop.ind has 3 messages:" "$out"
expect "show" "Message 1" "$out"
expect "show" "Size 431, ID 7, flags: PRH" "$out"
expect "show" "Cc: k1zz g4xyz  dl1abc" "$out"
expect "show" "X-Forwarded-To: DB0BBB DB0AAA" "$out"
expect "show" "Received: Fri Dec 25 12:00:00 2026" "$out"
expect "show" "Message 3" "$out"
[ "$(grep -c 'sysop.ind has 3 messages' <<<"$out")" = 2 ] || { echo "FAIL: -S/-D in upper case"; fail=1; }
out=$("$AREATAB" -d"$work/root" -sham.radio)
expect "show one" "ham/radio.ind has 1 message:" "$out"
expect "show one" "Size 2527, ID 123456, flags: BN " "$out"

# Verbose build prints each record before writing it.
out=$("$AREATAB" -v -d "$work/root" all)
expect "verbose" "File: $work/root/spool/mail/all" "$out"
expect "verbose" "Size 421, ID 1017, flags: BN " "$out"
expect "verbose" "Date: Wed Dec 23 09:59:30 2026" "$out"

# A missing area file, a missing index, an unreadable header.
out=$("$AREATAB" -d "$work/root" nosuch)
expect "missing area" "File: $work/root/spool/mail/nosuch" "$out"
expect "missing area" "Error -2 occured!" "$out"
out=$("$AREATAB" -d "$work/root" -s nosuch)
expect "missing index" "Index file '$work/root/spool/mail/nosuch.ind' not found!" "$out"
printf '\002\000\000\000\000\000' > "$work/root/spool/mail/all.ind"
out=$("$AREATAB" -d "$work/root" -s all)
expect "bad header" "Can not read header from index file '$work/root/spool/mail/all.ind'" "$out"
# A record cut short is reported, not read past.
"$AREATAB" -d "$work/root" all >/dev/null
truncate -s -5 "$work/root/spool/mail/all.ind"
out=$("$AREATAB" -d "$work/root" -s all)
expect "cut record" "Message 1" "$out"
expect "cut record" "Can not read index!" "$out"

# A busy area is not rebuilt behind its writer's back.
: > "$work/root/spool/mail/sysop.lck"
out=$(timeout 60 "$AREATAB" -d "$work/root" sysop)
expect "locked" "Area sysop is locked, index not rebuilt!" "$out"
rm -f "$work/root/spool/mail/sysop.lck"

# Options: help, and an unknown one.
out=$("$AREATAB" -H)
expect "help" "-?,-h,-H     produce this help." "$out"
out=$("$AREATAB" -x; echo "rc=$?")
expect "bad option" "Invalid option -x" "$out"
expect "bad option" "<filename>   mailfile to index" "$out"

[ $fail -eq 0 ] && echo PASS
exit $fail
