#!/usr/bin/env bash
# The kernel's switch and heap against their anchors in the same run: the
# signal/wait round trip against a bare jump_fcontext pair, and the recorded
# allocation trace against glibc malloc/free.  Each round runs every
# bench_kernel given (default the build's) once, so the ratios of a round
# share the machine's load; min/median/max are of the per-round ratios.
# Usage: bench/kernel_vs_anchors.sh [bench_kernel...]; ROUNDS (5);
# a JSON line per binary goes to $KERNEL_JSON when set.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${DRX_BUILD:-$here/build}
bins=("$@")
[ ${#bins[@]} -eq 0 ] && bins=("$build/bench_kernel")
ROUNDS=${ROUNDS:-5} /usr/bin/python3 - "${bins[@]}" <<'PY'
import json, os, statistics, subprocess, sys, tempfile
bins = sys.argv[1:]
out_file = tempfile.NamedTemporaryFile(suffix=".json", delete=False).name
rounds = int(os.environ["ROUNDS"])
pairs = {"switch": ("BM_signal_wait_roundtrip", "BM_bare_jump_pair"),
         "yield": ("BM_yield_roundtrip", "BM_bare_jump_pair"),
         "heap": ("BM_mem_alloc_free_trace", "BM_malloc_free_trace")}
res = {b: {k: [] for k in pairs} for b in bins}
for _ in range(rounds):
    for b in bins:
        subprocess.run([b, "--benchmark_out=" + out_file, "--benchmark_out_format=json",
                        "--benchmark_min_time=0.3s"], capture_output=True, check=True)
        with open(out_file) as f:
            t = {bm["name"]: bm["real_time"] * (1e6 if bm["time_unit"] == "ms" else 1.0)
                 for bm in json.load(f)["benchmarks"]}
        for k, (x, anchor) in pairs.items():
            res[b][k].append(t[x] / t[anchor])
os.unlink(out_file)
def mmm(v): return f"{min(v):.2f}/{statistics.median(v):.2f}/{max(v):.2f}"
print(f"{rounds} rounds; ratio to the anchor of the same run, min/median/max")
for b in bins:
    r = res[b]
    print(f"{b}: signal/wait round trip {mmm(r['switch'])} x jump pair (goal <= 2), "
          f"yield round trip {mmm(r['yield'])} x, "
          f"alloc/free trace {mmm(r['heap'])} x glibc (goal <= 1.5)")
    if os.environ.get("KERNEL_JSON"):
        with open(os.environ["KERNEL_JSON"], "a") as f:
            f.write(json.dumps({"bench": "kernel", "bin": b, "switch_ratios": r["switch"],
                                "yield_ratios": r["yield"], "heap_ratios": r["heap"]}) + "\n")
PY
