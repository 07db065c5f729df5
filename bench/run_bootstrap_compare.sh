#!/usr/bin/env bash
# Times the trader's history bootstrap (bench_bootstrap) and a plain Python
# json reading of the same 24 generated hourly files (bootstrap_reference.py),
# checks that both took the same samples, and prints both times and their
# ratio.
#
#   bench/run_bootstrap_compare.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/bench; bench_bootstrap is built there (Release)
# when it is missing. The files (~300 MB) go to a temporary folder that is
# removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
if [ ! -x "$build/bench/bench_bootstrap" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
  cmake --build "$build" -j 8 --target bench_bootstrap
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$build/bench/bench_bootstrap" --dir "$dir" --generate --runs 5 | tee "$dir/cpp.txt"
"${PYTHON:-/usr/bin/python3}" bench/bootstrap_reference.py "$dir/data/history" BTC/USDT:USDT ETH/USDT:USDT | tee "$dir/py.txt"

"${PYTHON:-/usr/bin/python3}" - "$dir/cpp.txt" "$dir/py.txt" <<'PY'
import sys

def result(path):
    for line in open(path):
        if line.startswith("result:"):
            return dict(kv.split("=") for kv in line.split()[1:])
    sys.exit(f"no result line in {path}")

cpp, py = result(sys.argv[1]), result(sys.argv[2])
if cpp["samples"] != py["samples"] or abs(float(cpp["sum"]) - float(py["sum"])) > 1e-9:
    sys.exit(f"samples differ: C++ {cpp['samples']} (sum {cpp['sum']}), Python {py['samples']} (sum {py['sum']})")
c, p = float(cpp["median_seconds"]), float(py["seconds"])
print(f"bootstrap: C++ {c * 1e3:.1f} ms, Python json {p:.2f} s, ratio {p / c:.0f}x "
      f"(targets: under 1 s, at least 30x)")
PY
