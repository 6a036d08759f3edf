#!/usr/bin/env bash
# drx's LZW against compress(1) on one corpus with the same maximum code
# width, in one run: size ratio and speed ratio (goal: size within 5%,
# speed at least 1x).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${DRX_BUILD:-$here/build}
bits=${LZW_BITS:-16}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=$work/corpus
# A text corpus the machine has: licences, headers, the project's sources.
cat /usr/share/common-licenses/* /usr/include/*.h "$here"/src/*/*.cpp 2>/dev/null | head -c 8000000 > "$corpus"
size=$(stat -c %s "$corpus")
runs=5
start=$(date +%s.%N)
for _ in $(seq $runs); do compress -b "$bits" -c "$corpus" > "$work/c.Z"; done
end=$(date +%s.%N)
csize=$(stat -c %s "$work/c.Z")
ctime=$(/usr/bin/python3 -c "print(($end - $start) / $runs)")
start=$(date +%s.%N)
for _ in $(seq $runs); do compress -d -c "$work/c.Z" > /dev/null; done
end=$(date +%s.%N)
cdtime=$(/usr/bin/python3 -c "print(($end - $start) / $runs)")
json=$(LZW_CORPUS=$corpus LZW_BITS=$bits "$build/bench_lzw" --benchmark_format=json 2>/dev/null)
dtime=$(echo "$json" | /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"]/1000.0)')
ddtime=$(echo "$json" | /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][1]; print(b["real_time"]/1000.0)')
dsize=$(echo "$json" | /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(int(b["output_bytes"]))')
echo "corpus $size bytes, $bits-bit codes"
echo "compress(1): $csize bytes in ${ctime}s"
echo "drx lzw:     $dsize bytes in ${dtime}s"
echo "size ratio (drx/compress):  $(/usr/bin/python3 -c "print(round($dsize / $csize, 3))")"
echo "compression speed ratio (compress time / drx time): $(/usr/bin/python3 -c "print(round($ctime / $dtime, 3))")"
echo "decompression: compress -d ${cdtime}s, drx ${ddtime}s, ratio $(/usr/bin/python3 -c "print(round($cdtime / $ddtime, 3))")"
