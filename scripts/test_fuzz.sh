#!/usr/bin/env bash
# Checks that scripts/fuzz.sh goes on past a finding: fuzz_planted fails on
# its first input, and the target after it must still run; the summary must
# name the finding with the input kept, and the script must fail.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz=${FUZZ_BUILD_DIR:-build-fuzz}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
scripts/fuzz.sh 2 planted cmdline >"$out" 2>&1 || rc=$?
fail() {
    cat "$out"
    echo "test_fuzz: FAILED: $1" >&2
    exit 1
}
[ "$rc" -ne 0 ] || fail "the script exited 0 after a finding"
summary=$(sed -n '/^fuzz: summary of 2 targets/,$p' "$out")
[ -n "$summary" ] || fail "no summary"
grep -q '^  fuzz_cmdline: clean for 2s' <<<"$summary" || fail "the target after the finding did not run"
input=$(sed -n 's/^  fuzz_planted: FINDING fuzz check failed: planted fault; input \(.*\); log .*/\1/p' <<<"$summary")
[ -n "$input" ] || fail "the summary does not name the planted finding"
[ -f "$input" ] || fail "the input named, $input, is not there"
grep -q '^fuzz: 1 of 2 targets had a finding$' <<<"$summary" || fail "the count of findings is wrong"
echo "test_fuzz: passed (the finding named, the later target run, exit $rc)"
