#!/usr/bin/env bash
# Pictures of every page of the window, dark and light, with live data from
# the fake exchange and fake streams: builds what it needs, installs the
# runnable folder (`cmake --install`, what ./run.sh starts), starts the real
# window from a copy of it on a virtual display (Xvfb) the size of a small
# laptop screen, and writes the PNGs into the folder given (default:
# screenshots/ in the source folder), then says where.
#
#   tools/screenshots.sh [folder]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
out=$(realpath -m "${1:-screenshots}")
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test --target window_screenshots
mkdir -p "$out"
xvfb-run -a -s "-screen 0 1280x900x24" build/test/tests/system/window_screenshots "$out"
echo "Screenshots: $out"
