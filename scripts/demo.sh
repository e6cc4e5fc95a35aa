#!/usr/bin/env bash
# A complete download to the simulated card, as a technician would see it at
# a real one: builds cardup, cardsim and cardfw, makes a loader and a group 1
# operation code file (record form, larger than the card's work space),
# starts the simulated card on a pseudo-terminal, runs cardup against it and
# checks that the card's flash holds the image.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
root=$PWD
build=${DEMO_BUILD_DIR:-build-demo}
# A relative DEMO_BUILD_DIR is taken from the top of the tree.
case $build in /*) ;; *) build=$root/$build ;; esac

echo "== Building cardup, cardsim and cardfw in $build"
build_into "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARDUP_TESTS=OFF -- cardup cardsim cardfw >/dev/null
cardup=$build/cardup
cardsim=$build/cardsim
cardfw=$build/cardfw

work=$(mktemp -d "${TMPDIR:-/tmp}/cardup-demo-XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "== Firmware files for card 4 (group 1), in $work"
# The operation code: a 24000-byte image in 32-byte records, six times the
# card's 4096-byte work space; cardfw set names the files for cardup and
# writes the image the card's flash must hold afterwards.
read -r -a names < <("$cardfw" set --group=1 --loader-size=6000 --opcode-size=24000 \
    --loader-prefix=qm --opcode-prefix=qm --dir="$work" --flash-out="$work/image.bin")
(cd "$work" && ls -l qm010100.SDL qm010200.NAC | awk '{print "   " $NF ": " $5 " bytes"}')

echo "== The simulated card"
# Paced at the line rate of the run, so the display moves as at a real card.
start_cardsim "$cardsim" "$work/cardsim.out" /dev/stderr --baud=57600 --work-space=32 \
    --report="$work/report.json" --flash-out="$work/flash.bin"
port=$sim_port
echo "   card on $port"

echo "== The download"
args=(-p"$port" -r57600 "${names[@]}")
echo "\$ cardup ${args[*]}"
status=0
(cd "$work" && "$cardup" "${args[@]}") || status=$?
echo
echo "== cardup ended with exit status $status"

# The card ends by itself once it has answered the reboot.
for _ in $(seq 100); do
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
done
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=

if [ "$status" -ne 0 ]; then exit "$status"; fi
count() { grep -c "\"kind\":\"$1\"" "$work/report.json" || true; }
eofs=$(grep -o '"eof_records":\[[^]]*\]' "$work/report.json" | grep -o '[0-9]\+' | wc -l)
echo "== The card took $(count load) loader blocks, $(count data) operation code messages" \
     "($eofs of them end-of-file records), $(count erase) erase, $(count program) programmings"
if cmp -s "$work/image.bin" "$work/flash.bin"; then
    echo "== Flash check: the card's flash holds the $(stat -c %s "$work/image.bin")-byte image, byte for byte"
else
    echo "== Flash check FAILED: the card's flash differs from the image" >&2
    exit 1
fi
