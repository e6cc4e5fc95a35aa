#!/usr/bin/env bash
# Builds in release mode and prints the link, CPU, memory and CRC figures.
# The paced runs move about 1.3 MiB over a simulated 57600 bit/s line: the
# whole benchmark takes about five minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCARDUP_TESTS=OFF -DCARDUP_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target cardup cardsim cardfw crc_bench rusage_run >"$build/bench-build.log" 2>&1 || { cat "$build/bench-build.log"; exit 1; }
python3 bench/linkbench.py "$build"
