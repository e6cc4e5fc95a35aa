#!/usr/bin/env bash
# The station's own CPU while 32 ports download at once (bench/station.py).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCARDUP_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target cardup cardsim cardfw cardstation >"$build/bench-build.log" 2>&1 ||
    { cat "$build/bench-build.log"; exit 1; }
exec python3 bench/station.py "$build" "${1:-32}"
