#!/usr/bin/env bash
# Checks scripts/fuzz.sh and the frame harness's own line:
# - fuzz_planted fails on its first input; the target after it must still
#   run, the summary must name the finding with the input kept, and the
#   script must fail;
# - that later target is fuzz_frames with faults of its pseudo-terminal
#   injected by call number (EINTR, EAGAIN, one byte moved, a line stalled
#   past its deadline): it must come out clean, its log showing that it
#   retried the calls and skipped the stalled inputs.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
fuzz=${FUZZ_BUILD_DIR:-build-fuzz}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
FUZZ_FRAMES_FAULTS=3 FUZZ_FRAMES_STALL=40 scripts/fuzz.sh 2 planted frames >"$out" 2>&1 || rc=$?
fail() {
    cat "$out"
    die "FAILED: $1"
}
[ "$rc" -ne 0 ] || fail "the script exited 0 after a finding"
summary=$(sed -n '/^fuzz: summary of 2 targets/,$p' "$out")
[ -n "$summary" ] || fail "no summary"
grep -Eq '^  fuzz_frames: clean for 2s, .*, inputs skipped: [1-9][0-9]*$' <<<"$summary" ||
    fail "the target after the finding did not run clean, its skipped inputs counted"
input=$(sed -n 's/^  fuzz_planted: FINDING fuzz check failed: planted fault; input \(.*\); log .*/\1/p' <<<"$summary")
[ -n "$input" ] || fail "the summary does not name the planted finding"
[ -f "$input" ] || fail "the input named, $input, is not there"
grep -q '^fuzz: 1 of 2 targets had a finding$' <<<"$summary" || fail "the count of findings is wrong"
line=$(grep -a '^fuzz_frames: line calls retried' "$fuzz/logs/frames.log") || fail "no line report in $fuzz/logs/frames.log"
grep -Eq 'EINTR: [1-9][0-9]*, after EAGAIN: [1-9][0-9]*; short: [1-9][0-9]*; inputs skipped: [1-9]' <<<"$line" ||
    fail "the injected line faults were not all met: $line"
echo "test_fuzz: passed (the finding named, the later target run, exit $rc; $line)"
