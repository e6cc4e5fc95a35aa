#!/usr/bin/env bash
# Builds in release mode and prints the link, CPU, memory and CRC figures.
# The paced runs move about 1.3 MiB over a simulated 57600 bit/s line: the
# whole benchmark takes about five minutes.
#
# bench/run.sh --wine: the Windows figure instead: the paced 64 KiB group 2
# run by the Linux cardup and by cardup.exe under Wine (cross-built with
# MinGW-w64 in $WIN_BUILD_DIR), about half a minute.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
build=${BUILD_DIR:-build-release}
if [ "${1:-}" = --wine ]; then
    winbuild=${WIN_BUILD_DIR:-build-win-release}
    mkdir -p "$winbuild"
    build_into "$winbuild" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCARDUP_TESTS=OFF -- cardup >"$winbuild/bench-build.log" 2>&1 ||
        { cat "$winbuild/bench-build.log"; exit 1; }
fi
mkdir -p "$build"
build_into "$build" -DCMAKE_BUILD_TYPE=Release -DCARDUP_TESTS=OFF -DCARDUP_BENCH=ON \
    -- cardup cardsim cardfw crc_bench rusage_run >"$build/bench-build.log" 2>&1 ||
    { cat "$build/bench-build.log"; exit 1; }
if [ "${1:-}" = --wine ]; then
    exec python3 bench/linkbench.py "$build" --wine="$winbuild"
fi
python3 bench/linkbench.py "$build"
