#!/usr/bin/env bash
# Fuzzes every reader of outside input with libFuzzer (clang, with
# AddressSanitizer and UndefinedBehaviorSanitizer):
#   frames     the frame receiver (UART_RECV and RECV_MSG over a pseudo-terminal)
#   msg2dat    the item walker MSG2DAT
#   open_file  the firmware header checks of OPEN_FILE, the CRC check, the close
#   records    the record reader RD_INTELHEX_BIN_FILE
#   cmdline    the command line (HOST_ARGS and CMD_LINE)
#   cardsim    the card simulator's stream cutter and card (any host traffic)
#   planted    (only when named) fails on every input: scripts/test_fuzz.sh
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   SECONDS per target, default 60 (CI runs 6 each; by hand: 600).
# The seed corpus is made afresh each time by make_seeds: real frames, and
# firmware files built with cardfw's fixture headers; what a run finds is kept in
# build-fuzz/corpus/TARGET, and a crashing input in build-fuzz/findings/.
# Every target runs even when one before it had a finding; the summary at
# the end names each finding's input and log, and the exit status is 1 when
# any target had one.
# Replay one input: build-fuzz/fuzz/fuzz_TARGET FILE
set -euo pipefail
. "$(dirname "$0")/lib.sh"
secs=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(frames msg2dat open_file records cmdline cardsim)
fuzz=${FUZZ_BUILD_DIR:-build-fuzz}

build_into "$fuzz" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCARDUP_FUZZ=ON -DCARDUP_TESTS=OFF -- make_seeds "${targets[@]/#/fuzz_}"

seeds="$fuzz/seeds"
rm -rf "$seeds"
"$fuzz/fuzz/make_seeds" "$seeds"

# The simulator's input is pieces (tag, length, bytes): a boot of the card,
# a little operation code in both forms, the end-of-file record, junk.
mkdir -p "$seeds/cardsim"
boot='\x02\x00\x01\x08\x0e\x00\x01\x02\x03\x04\x05\x06\x01\x06\x03\x00\xfc\x01\x01\x00\x01\x04\x03\x00\xff\x01'
flash='\x01\x06\x03\x00\xfe\x01\x01\x01\x01\x06\x03\x00\xfd\x01\x01\x01'
printf "\x00${boot}\x01\x0c\x0e\x00\x02\x00\x10\x00\xab\xcd\x00\x00\x00\x01\x06\x0e\x00\x00\x00\x00\x01${flash}\x01\x04\x03\x00\xb0\x00" >"$seeds/cardsim/records"
printf "\x02${boot}\x00\x05\x32\x32\x02\x07\x00\x03\x01\x01\x01\x05\x0e\x00\x11\x22\x33${flash}" >"$seeds/cardsim/image"

declare -A max_len=([frames]=4001 [msg2dat]=515 [open_file]=8192 [records]=8192 [cmdline]=1024 [cardsim]=4096)
mkdir -p "$fuzz/findings" "$fuzz/logs"
# Every target runs whatever the ones before it found: one finding must not
# hide another. The summary at the end names each finding's input and log.
summary=()
found=0
for t in "${targets[@]}"; do
    mkdir -p "$fuzz/corpus/$t" "$seeds/$t"
    log="$fuzz/logs/$t.log"
    if "$fuzz/fuzz/fuzz_$t" -max_total_time="$secs" -max_len="${max_len[$t]:-1024}" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$fuzz/findings/$t-" \
        "$fuzz/corpus/$t" "$seeds/$t" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
        # A harness's own line that did not follow skips an input, no finding.
        skips=$(grep -a -o 'inputs skipped: [1-9][0-9]*' "$log" | tail -1 || true)
        line="fuzz_$t: clean for ${secs}s, $runs runs, $cov${skips:+, $skips}"
    else
        found=$((found + 1))
        tail -40 "$log"
        input=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
        why=$(grep -m1 -E 'fuzz check failed|ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer|LeakSanitizer)|runtime error' "$log" || true)
        line="fuzz_$t: FINDING ${why:-(no reason in the log)}; input ${input:-none kept}; log $log"
    fi
    echo "$line"
    summary+=("$line")
done
echo "fuzz: summary of ${#targets[@]} targets, ${secs}s each"
printf '  %s\n' "${summary[@]}"
if [ "$found" -gt 0 ]; then
    echo "fuzz: $found of ${#targets[@]} targets had a finding"
    exit 1
fi
echo "fuzz: all targets clean"
