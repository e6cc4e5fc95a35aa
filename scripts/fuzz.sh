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
# The seed corpus is made afresh each time from real frames (make_seeds) and
# from firmware files that cardfw packs; what a run finds is kept in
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
normal=${BUILD_DIR:-build}

build_into "$fuzz" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCARDUP_FUZZ=ON -DCARDUP_TESTS=OFF -- make_seeds "${targets[@]/#/fuzz_}"
build_into "$normal" -- cardfw

seeds="$fuzz/seeds"
rm -rf "$seeds"
mkdir -p "$seeds/open_file" "$seeds/records"
"$fuzz/fuzz/make_seeds" "$seeds"

# Firmware files as cardfw packs them, one for each row of run settings that
# fuzz_open_file tries, and the deliberate faults.
pack() { "$normal/cardfw" pack "$@" >/dev/null; }
f="$seeds/open_file"
pack --sw-type=SDL --version=1.1.0 --prefix=t1 --group=1 --cards=4 --fill=count --size=600 --out="$f/sdl_t1"
pack --sw-type=NAC --file-type=records --version=1.2.0 --prefix=t1 --group=1 --cards=4,3 --fill=random --size=1200 --out="$f/nac_t1_records"
pack --sw-type=NIC --version=2.10.99 --prefix=qm --group=2 --cards=6,3,4 --fill=ff --size=300 --out="$f/nic_qm"
pack --sw-type=NAC --file-type=records --version=1.1.0 --prefix=nm --hdr-version=0 --card-type=NM --fill=count --size=700 --rec-len=32 --out="$f/nac_nm_v0"
pack --sw-type=SDL --version=0.0.0 --prefix=st --group=3 --cards=1 --fill=zero --size=100 --out="$f/sdl_st_group3"
pack --sw-type=NIC --file-type=records --version=1.1.0 --prefix=T1 --group=4 --cards=2 --fill=random --size=900 --rec-len=255 --out="$f/nic_T1_records"
pack --sw-type=SDL --version=1.1.0 --prefix=t1 --hdr-version=0 --card-type=T1 --fill=count --size=64 --out="$f/sdl_t1_v0"
pack --sw-type=SDL --version=1.1.0 --prefix=t1 --group=1 --cards=4 --fill=count --size=600 --bad-crc --out="$f/bad_crc"
pack --sw-type=SDL --version=1.1.0 --prefix=t1 --group=1 --cards=4 --fill=count --size=600 --truncate=300 --out="$f/truncated"
pack --sw-type=SDL --version=1.1.0 --prefix=t1 --group=1 --cards=4 --fill=count --size=600 --byte-cnt=4294967295 --out="$f/huge_count"
pack --sw-type=SDL --version=1.1.0 --prefix=t1 --group=1 --cards=3,0,6 --fill=count --size=10 --out="$f/card_gap"
pack --sw-type=SDL --version=1.1.0 --prefix=t1 --group=5 --cards=4 --fill=count --size=10 --out="$f/group5"
# The record reader starts where the header ends: its seeds are the data
# and trailer of record files.
for rl in 16 124 255 1; do
    pack --sw-type=NAC --file-type=records --version=1.1.0 --prefix=t1 --group=1 --cards=4 \
         --fill=random --size=3000 --rec-len=$rl --out="$seeds/rec_$rl"
    tail -c +33 "$seeds/rec_$rl" >"$seeds/records/rec_$rl"
    rm "$seeds/rec_$rl"
done
cp "$f/nac_t1_records" "$f/nic_T1_records" "$seeds/records/"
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
