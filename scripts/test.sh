#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-build}
jobs=$(cardup_jobs)
build_into "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# A failure here must not hide one in the shuffled round: both rounds run,
# and the script fails at the end when either did.
failed=()
# The long runs wait out minutes of card time-outs and use next to no CPU:
# all at once, beside the other rounds, so that the script takes about as
# long as the longest of them. Their output is shown when they end.
ctest --test-dir "$build" --output-on-failure -j16 -L long >"$build/long.log" 2>&1 &
long_pid=$!
trap 'kill "$long_pid" 2>/dev/null || true' EXIT
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE long || failed+=("ctest")
# Once more in one process and in a random order: each test must stand alone
# (the test main resets every module before each test). The runs that wait
# for real time-outs are left to ctest. TEST_SEED=N replays an order.
seed=${TEST_SEED:-$((RANDOM + 1))}
echo "== The tests in one process, shuffled (seed $seed)"
if ! "$build/cardup_tests" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1 \
        --gtest_filter='-*RealTimeout*' >"$build/shuffled.log" 2>&1; then
    grep -a -B2 -A12 'Failure\|FAILED' "$build/shuffled.log" | head -n 80 || true
    echo "FAILED: the shuffled run (seed $seed); the whole log is $build/shuffled.log" >&2
    failed+=("the shuffled run (seed $seed)")
else
    grep -a 'PASSED' "$build/shuffled.log"
fi
# The station's tests the same way, where it is built.
if [ -x "$build/station/cardstation_tests" ]; then
    if ! "$build/station/cardstation_tests" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1 \
            >"$build/station-shuffled.log" 2>&1; then
        grep -a -B2 -A12 'Failure\|FAILED' "$build/station-shuffled.log" | head -n 80 || true
        echo "FAILED: the station's tests shuffled (seed $seed); the log is $build/station-shuffled.log" >&2
        failed+=("the station's tests shuffled (seed $seed)")
    else
        grep -a 'PASSED' "$build/station-shuffled.log"
    fi
fi
echo "== The long runs (their log is $build/long.log)"
if wait "$long_pid"; then
    grep -a "tests passed\|Total Test time" "$build/long.log"
else
    cat "$build/long.log"
    failed+=("ctest, the long runs")
fi
if [ ${#failed[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}" >&2
    exit 1
fi
