#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan (or $BUILD_DIR) and runs the whole test suite there. Any finding
# aborts the process that made it, so the test that ran it fails.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-build-asan}
build_into "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARDUP_SANITIZE=ON
# The children that the tests start (cardup, cardsim, cardfw) inherit these.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The long runs (label "long") are left to test.sh: they wait out minutes of
# card time-outs along code paths the shorter runs here take too.
ctest --test-dir "$build" --output-on-failure -j"$(cardup_jobs)" -LE long
