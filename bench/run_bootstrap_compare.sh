#!/usr/bin/env bash
# Times the trader's history bootstrap (bench_bootstrap: the bootstrap, the
# plain read of the same bytes, the full reading it used before) and a plain
# Python json reading of the same 24 generated hourly files
# (bootstrap_reference.py), checks that both took the same samples, and
# prints the times, the ratios and the machine's load while they ran.
#
#   bench/run_bootstrap_compare.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/bench; bench_bootstrap is built there (Release)
# when it is missing. RUNS (7) sets the runs of bench_bootstrap, PY_RUNS (3)
# those of the Python reference; medians are reported. The files (~300 MB)
# go to a temporary folder that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
if [ ! -x "$build/bench/bench_bootstrap" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
  cmake --build "$build" -j 6 --target bench_bootstrap
fi
python=${PYTHON:-/usr/bin/python3}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
"$build/bench/bench_bootstrap" --dir "$dir" --generate --runs "${RUNS:-7}" | tee "$dir/cpp.txt"
for _ in $(seq "${PY_RUNS:-3}"); do
  "$python" bench/bootstrap_reference.py "$dir/data/history" BTC/USDT:USDT ETH/USDT:USDT | tee -a "$dir/py.txt"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

"$python" - "$dir/cpp.txt" "$dir/py.txt" "$load_before" "$load_after" "$(nproc)" <<'PY'
import statistics
import sys

def results(path):
    found = [dict(kv.split("=") for kv in line.split()[1:]) for line in open(path) if line.startswith("result:")]
    if not found:
        sys.exit(f"no result line in {path}")
    return found

cpp = results(sys.argv[1])[-1]
pys = results(sys.argv[2])
for py in pys:
    if cpp["samples"] != py["samples"] or abs(float(cpp["sum"]) - float(py["sum"])) > 1e-9:
        sys.exit(f"samples differ: C++ {cpp['samples']} (sum {cpp['sum']}), Python {py['samples']} (sum {py['sum']})")
ours = float(cpp["median_seconds"])
floor, floor_one = float(cpp["floor_seconds"]), float(cpp["floor_one_thread_seconds"])
one, full = float(cpp["one_thread_seconds"]), float(cpp["full_seconds"])
py = statistics.median(float(p["seconds"]) for p in pys)
threads = cpp["threads"]
print()
print(f"bootstrap, {threads} threads:      {ours * 1e3:8.1f} ms")
print(f"  on one thread:            {one * 1e3:8.1f} ms")
print(f"plain read, {threads} threads:     {floor * 1e3:8.1f} ms")
print(f"plain read, one thread:     {floor_one * 1e3:8.1f} ms")
print(f"full reading (before):      {full * 1e3:8.1f} ms")
print(f"Python json.loads:          {py * 1e3:8.1f} ms (median of {len(pys)})")
print(f"Python / bootstrap:         {py / ours:8.0f}x   (target: at least 150x)")
print(f"bootstrap / plain read:     {ours / floor:8.2f}x   (target: at most 3x; same threads)")
print(f"  one thread / plain read on one thread: {one / floor_one:.2f}x")
print(f"load average (1, 5, 15 min) on {sys.argv[5]} cores: {sys.argv[3]} before, {sys.argv[4]} after")
PY
