#!/usr/bin/env bash
# drx's LZW against compress(1) on one corpus with the same maximum code
# width: size ratio and speed ratios (goal: size within 5%, speed at least
# 1.5x).  Each round times compress(1) and every bench_lzw given (default
# the build's) back to back, so the ratios of a round share the machine's
# load; min/median/max are of the per-round ratios.  Both sides do the same
# work: compress(1) reads the corpus file and writes its output to a file
# (decompression: to /dev/null), and so does bench_lzw inside its timed
# loop.  compress(1) also pays for starting a process, which bench_lzw's
# loop does not: that start-up (compress(1) on an empty file, the least of
# three runs in the same round) is taken off its times.  Decompression is
# reported twice: the decoded characters taken in runs (the codec's work,
# the figure against the goal) and one call per character, as the socket
# reader takes them.
# Usage: bench/lzw_vs_compress.sh [bench_lzw...]; ROUNDS (5), LZW_BITS (16);
# a JSON line per binary goes to $LZW_JSON when set.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${DRX_BUILD:-$here/build}
bits=${LZW_BITS:-16}
rounds=${ROUNDS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=$work/corpus
# A text corpus the machine has: licences, headers, the project's sources.
cat /usr/share/common-licenses/* /usr/include/*.h "$here"/src/*/*.cpp 2>/dev/null | head -c 8000000 > "$corpus"
bins=("$@")
[ ${#bins[@]} -eq 0 ] && bins=("$build/bench_lzw")
LZW_CORPUS=$corpus LZW_BITS=$bits ROUNDS=$rounds /usr/bin/python3 - "$corpus" "$bits" "${bins[@]}" <<'PY'
import json, os, statistics, subprocess, sys, time
corpus, bits, bins = sys.argv[1], sys.argv[2], sys.argv[3:]
rounds = int(os.environ["ROUNDS"])
packed = corpus + ".Z"
empty = corpus + ".empty"
open(empty, "wb").close()
def timed(cmd, out):
    t = time.perf_counter()
    with open(out, "wb") as f:
        subprocess.run(cmd, stdout=f, check=True)
    return time.perf_counter() - t
res = {b: {"comp": [], "decomp": [], "bychar": []} for b in bins}
size = {}
startups = []
for _ in range(rounds):
    st = min(timed(["compress", "-b", bits, "-c", empty], empty + ".Z") for _ in range(3))
    startups.append(st)
    ct = timed(["compress", "-b", bits, "-c", corpus], packed) - st
    dt = timed(["compress", "-d", "-c", packed], os.devnull) - st
    for b in bins:
        out = subprocess.run([b, "--benchmark_format=json", "--benchmark_repetitions=1"],
                             capture_output=True, text=True, check=True).stdout
        bm = json.loads(out)["benchmarks"]
        res[b]["comp"].append(ct / (bm[0]["real_time"] / 1000.0))
        res[b]["decomp"].append(dt / (bm[1]["real_time"] / 1000.0))
        # Binaries built before the per-character figure took characters
        # one at a time in their only decompression figure.
        res[b]["bychar"].append(dt / (bm[2 if len(bm) > 2 else 1]["real_time"] / 1000.0))
        size[b] = int(bm[0]["output_bytes"])
csize = os.path.getsize(packed)
print(f"corpus {os.path.getsize(corpus)} bytes, {bits}-bit codes, {rounds} rounds; compress(1): {csize} bytes, "
      f"its start-up {statistics.median(startups) * 1000:.1f} ms (taken off)")
def mmm(v): return f"{min(v):.3f}/{statistics.median(v):.3f}/{max(v):.3f}"
for b in bins:
    r = res[b]
    print(f"{b}: size ratio {size[b] / csize:.3f}; speed vs compress(1) min/median/max: "
          f"compression {mmm(r['comp'])}, decompression {mmm(r['decomp'])} "
          f"(one take per character {mmm(r['bychar'])})")
    if os.environ.get("LZW_JSON"):
        with open(os.environ["LZW_JSON"], "a") as f:
            f.write(json.dumps({"bench": "lzw", "bin": b, "bits": int(bits), "size_ratio": size[b] / csize,
                                "compression_ratios": r["comp"], "decompression_ratios": r["decomp"],
                                "decompression_by_char_ratios": r["bychar"]}) + "\n")
PY
