#!/usr/bin/env bash
# Installs what is missing, builds, and starts orvane from its own folder
# (dist/). Arguments are passed on to the program.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF
cmake --build build/release --target orvane
cmake --install build/release --prefix dist >/dev/null
exec ./dist/orvane "$@"
