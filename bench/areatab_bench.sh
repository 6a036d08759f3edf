#!/usr/bin/env bash
# Mail store speed:
#  1. areatab rebuilding a generated 100 MB spool of 20 000 messages (20 areas
#     of 1 000), as a ratio to cat reading the same files in the same run;
#     with the indexes unchanged, missing, or all out of date
#     (1.0 = as fast as cat; the goal is at least 0.5), best of 7 runs each;
#  2. the cost of appending one message through the delivery path to an area
#     of 1 000 and of 20 000 messages (it must not grow with the area).
set -euo pipefail
BUILD=${DRX_BUILD:-build}
AREATAB=${AREATAB_BIN:-$BUILD/areatab}
DRIVER=$BUILD/mailstore_driver
root=$(mktemp -d /tmp/drx-bench-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/spool/mail"
: > "$root/spool/areas"
for i in $(seq 1 20); do "$DRIVER" bigfill "$root" "area$i" 1000 4900; done
echo "spool: $(du -sm "$root/spool/mail" | cut -f1) MB in $(ls "$root"/spool/mail/*.txt | wc -l) areas"

now() { date +%s%N; }
best_cat=0; best_tab=0
cat "$root"/spool/mail/*.txt > /dev/null   # same cache state for both
for run in 1 2 3 4 5 6 7; do
    t0=$(now); cat "$root"/spool/mail/*.txt > /dev/null; t1=$(now)
    "$AREATAB" -d "$root" > /dev/null; t2=$(now)
    c=$((t1 - t0)); a=$((t2 - t1))
    [ $best_cat -eq 0 ] || [ $c -lt $best_cat ] && best_cat=$c
    [ $best_tab -eq 0 ] || [ $a -lt $best_tab ] && best_tab=$a
done
awk -v c=$best_cat -v a=$best_tab 'BEGIN {
    printf "cat: %.1f ms   areatab rebuild, indexes unchanged: %.1f ms   ratio cat/areatab: %.2f (goal >= 0.5)\n", c/1e6, a/1e6, c/a }'
# The same with every index missing, so that all of them are written anew.
best_cat=0; best_tab=0
for run in 1 2 3 4 5 6 7; do
    rm -f "$root"/spool/mail/*.ind
    t0=$(now); cat "$root"/spool/mail/*.txt > /dev/null; t1=$(now)
    "$AREATAB" -d "$root" > /dev/null; t2=$(now)
    c=$((t1 - t0)); a=$((t2 - t1))
    [ $best_cat -eq 0 ] || [ $c -lt $best_cat ] && best_cat=$c
    [ $best_tab -eq 0 ] || [ $a -lt $best_tab ] && best_tab=$a
done
awk -v c=$best_cat -v a=$best_tab 'BEGIN {
    printf "cat: %.1f ms   areatab rebuild, all indexes written: %.1f ms   ratio cat/areatab: %.2f\n", c/1e6, a/1e6, c/a }'

# And with every index out of date, so that each is written and renamed over the old one.
best_cat=0; best_tab=0
for run in 1 2 3 4 5 6 7; do
    for f in "$root"/spool/mail/*.ind; do printf '\001\000\000\000\000\000' > "$f"; done
    t0=$(now); cat "$root"/spool/mail/*.txt > /dev/null; t1=$(now)
    "$AREATAB" -d "$root" > /dev/null; t2=$(now)
    c=$((t1 - t0)); a=$((t2 - t1))
    [ $best_cat -eq 0 ] || [ $c -lt $best_cat ] && best_cat=$c
    [ $best_tab -eq 0 ] || [ $a -lt $best_tab ] && best_tab=$a
done
awk -v c=$best_cat -v a=$best_tab 'BEGIN {
    printf "cat: %.1f ms   areatab rebuild, all indexes replaced: %.1f ms   ratio cat/areatab: %.2f\n", c/1e6, a/1e6, c/a }'

"$DRIVER" bigfill "$root" small 1000 4900
"$DRIVER" bigfill "$root" large 20000 4900
"$AREATAB" -d "$root" small > /dev/null
"$AREATAB" -d "$root" large > /dev/null
echo "append one message (5 kB) to an area of 1000: $("$DRIVER" appendbench "$root" small 200) us"
echo "append one message (5 kB) to an area of 20000: $("$DRIVER" appendbench "$root" large 200) us"
