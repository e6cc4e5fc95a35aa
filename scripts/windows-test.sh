#!/usr/bin/env bash
# The Windows build, tested on this machine: cross-builds cardup.exe,
# cardfw.exe and the Windows unit tests with MinGW-w64, runs the unit tests
# under Wine, then runs cardup.exe under Wine against cardsim (the Linux
# card simulator) on a pseudo-terminal that Wine's COM1 is mapped to, and
# compares with the Linux cardup where the bytes must be the same.
#
# Needs: x86_64-w64-mingw32-g++ (Debian mingw-w64), wine (Debian wine,
# wine64), cmake, and the Linux build of cardsim, cardfw and cardup (made
# here in $HOST_BUILD_DIR). One run waits about 30 s on purpose (a card that
# never answers the reboot); the rest take seconds.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
root=$PWD
winbuild=$root/${WIN_BUILD_DIR:-build-win}
hostbuild=$root/${HOST_BUILD_DIR:-build}

for tool in x86_64-w64-mingw32-g++ wine wineserver wineboot cmake; do
    command -v "$tool" >/dev/null || die "$tool is missing (apt-get install mingw-w64 wine wine64)"
done

echo "== Cross-building for Windows in $winbuild"
build_into "$winbuild" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
for exe in cardup.exe cardfw.exe cardup_tests.exe; do
    [ -f "$winbuild/$exe" ] || die "$exe was not built"
done

echo "== The Linux programs the runs are compared with, in $hostbuild"
build_into "$hostbuild" -DCMAKE_BUILD_TYPE=RelWithDebInfo -- cardup cardsim cardfw >/dev/null
cardup=$hostbuild/cardup
cardsim=$hostbuild/cardsim
cardfw=$hostbuild/cardfw
cardup_exe=$winbuild/cardup.exe

work=$(mktemp -d "${TMPDIR:-/tmp}/cardup-win-XXXXXX")
export WINEPREFIX=${WINEPREFIX:-$winbuild/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
sims=()
cleanup() {
    for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# The server is started on its own, and Wine's service processes with it by
# a first command, all with their output away from ours: a process that
# inherits a captured standard output (ctest's, a pipe) keeps the capture
# open for as long as it lives, and these live as long as the server.
start_wineserver() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    wineserver -p >/dev/null 2>&1 </dev/null
    wine reg query 'HKLM\Software\Wine\Ports' >/dev/null 2>&1 </dev/null || true
}

echo "== Wine prefix $WINEPREFIX"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init >/dev/null 2>&1 </dev/null || die "wineboot --init failed: Wine cannot run here"
fi
start_wineserver
# COM1 is the path that every cardsim below links to its pseudo-terminal;
# COM2 and COM9 name nothing. The server reads the key when it starts.
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$work/com1" /f >/dev/null 2>&1 ||
    die "wine reg failed: Wine cannot run here"
for port in COM2 COM9; do
    wine reg add 'HKLM\Software\Wine\Ports' /v $port /d "$work/no-such-device" /f >/dev/null 2>&1
done
# COM5 is the echo line of the port tests among the unit tests, COM10 the
# same line by a second name (for the order of the port list).
for port in COM5 COM10; do
    wine reg add 'HKLM\Software\Wine\Ports' /v $port /d "$work/echo" /f >/dev/null 2>&1
done
start_wineserver

fails=0
pass() { echo "   ok: $*"; }
fail() { echo "   FAILED: $*"; fails=$((fails + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

echo "== Unit tests under Wine"
# The echo line: a pseudo-terminal that sends back every byte, its slave
# kept open here so that it never hangs up between the tests' opens.
python3 -c '
import os, pty, sys, tty
master, slave = pty.openpty()
tty.setraw(slave)
os.symlink(os.ttyname(slave), sys.argv[1])
while True:
    os.write(master, os.read(master, 4096))
' "$work/echo" >/dev/null 2>&1 </dev/null &
sims+=($!)
for _ in $(seq 100); do [ -e "$work/echo" ] && break; sleep 0.05; done
export CARDUP_WIN_ECHO_PORT='\\.\COM5'
# ctest runs cardup_tests.exe under Wine, leaving out the POSIX-only tests
# that CMakeLists.txt names.
if ctest --test-dir "$winbuild" -V >"$work/unit.out" 2>&1; then
    pass "cardup_tests.exe: $(grep -a -o 'PASSED  \] [0-9]* tests' "$work/unit.out" | tr -s " ")"
else
    cat "$work/unit.out"
    fail "cardup_tests.exe under Wine"
fi

echo "== Firmware files"
head -c 24000 /dev/urandom >"$work/image.bin"
"$cardfw" pack --sw-type=SDL --version=1.1.0 --prefix=qm --group=1 --cards=4 \
    --fill=random --size=6000 --dir="$work" >/dev/null
"$cardfw" pack --sw-type=NAC --file-type=records --input=bin --rec-len=32 \
    --version=1.2.0 --prefix=qm --group=1 --cards=4 --dir="$work" "$work/image.bin" >/dev/null
mkdir -p "$work/g3" "$work/badcrc"
"$cardfw" pack --sw-type=SDL --version=2.0.0 --prefix=nm --group=3 --cards=6 \
    --fill=count --size=3000 --dir="$work/g3" >/dev/null
"$cardfw" pack --sw-type=SDL --version=1.1.0 --prefix=qm --group=1 --cards=4 \
    --fill=random --size=6000 --bad-crc --dir="$work/badcrc" >/dev/null
# cardfw.exe packs the same bytes as the Linux tool.
(cd "$work" && wine "$winbuild/cardfw.exe" pack --sw-type=SDL --version=1.1.0 --prefix=qm \
    --group=1 --cards=4 --fill=random --size=6000 --out=win.SDL >/dev/null 2>&1) || true
check "cardfw.exe packs the file cardfw packs" cmp -s "$work/win.SDL" "$work/qm010100.SDL"

# Starts cardsim with the given options on the COM1 path; sets $pty.
# (cardsim makes the link before it prints its first line.)
sim() {
    start_cardsim "$cardsim" "$work/sim.$RANDOM" /dev/null --link="$work/com1" "$@"
    sims+=("$sim_pid")
    pty=$sim_port
}
stop_sims() {
    for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    sims=()
}

# win DIR OUT ARGS...: cardup.exe in DIR, standard output to OUT; sets $st.
win() {
    local dir=$1 out=$2; shift 2
    st=0
    (cd "$dir" && timeout 120 wine "$cardup_exe" "$@" >"$out" 2>/dev/null </dev/null) || st=$?
}
lin() {
    local dir=$1 out=$2; shift 2
    st=0
    (cd "$dir" && timeout 120 "$cardup" "$@" >"$out" 2>/dev/null </dev/null) || st=$?
}
no_cr() { ! grep -q $'\r' "$1"; }
has_byte() { grep -q "$(printf "\\x$2")" "$1"; }

echo "== Group 1 download under Wine"
g1=(-r57600 -vSD1.1.0 -nSDqm -vNA1.2.0 -nNAqm)
sim --work-space=32 --flash-out="$work/flash-win.bin"
stty -F "$pty" -a >"$work/stty-before" 2>&1 || true
win "$work" "$work/g1-win.out" -p1 "${g1[@]}" --trace=trace-win.log
stty -F "$pty" -a >"$work/stty-after" 2>&1 || true
stop_sims
check "exit status 0 (was $st)" [ "$st" -eq 0 ]
check "success verdict" grep -q "Software Download Successful!" "$work/g1-win.out"
check "flash image identical to the image packed" cmp -s "$work/image.bin" "$work/flash-win.bin"
# What a DCB holds: the rate, the frame, the flow control. (Wine also sets
# termios bits that no DCB names, VMIN, IGNBRK and NOFLSH; no restore through
# the Windows interface can reach those.)
dcb_view() {
    grep -o 'speed [0-9]* baud' "$1"
    tr ' ;' '\n\n' <"$1" | grep -E '^-?(parenb|parodd|cs[5-8]|cstopb|crtscts|ixon|ixoff|cread)$'
}
check "the line settings found at open are back after the run" \
    eval 'grep -q speed "$work/stty-before" && [ "$(dcb_view "$work/stty-before")" = "$(dcb_view "$work/stty-after")" ]'
check "no carriage return before a line feed" no_cr "$work/g1-win.out"
check "code page 437 spinner byte 0xB3 unchanged in the pipe" has_byte "$work/g1-win.out" b3
sim --work-space=32 --flash-out="$work/flash-lin.bin"
lin "$work" "$work/g1-lin.out" -p"$pty" "${g1[@]}" --trace=trace-lin.log
stop_sims
check "the same bytes as the Linux run" cmp -s "$work/g1-win.out" "$work/g1-lin.out"
check "the trace has as many lines as on Linux, ending in a line feed alone" \
    eval 'no_cr "$work/trace-win.log" && [ -s "$work/trace-win.log" ] &&
          [ "$(wc -l <"$work/trace-win.log")" -eq "$(wc -l <"$work/trace-lin.log")" ]'

echo "== Group 3 download under Wine"
sim --card-id=6
win "$work/g3" "$work/g3-win.out" -p1 -r38400 -vSD2.0.0 -nSDnm
stop_sims
check "exit status 0 (was $st)" [ "$st" -eq 0 ]
check "success verdict" grep -q "Software Download Successful!" "$work/g3-win.out"
# The files named by a drive-letter directory (Wine's Z: is /), from elsewhere.
windir="Z:$(echo "$work/g3" | tr / '\\')"
sim --card-id=6
win "$winbuild" "$work/g3d-win.out" -p1 -r38400 -vSD2.0.0 -nSDnm "-d$windir"
stop_sims
check "-d$windir: exit status 0 (was $st)" [ "$st" -eq 0 ]

echo "== Command-line errors: the same bytes and status as on Linux"
cmdcases=(
    ""
    "-p1 -r38400 -vSD1.1.0"
    "-p0 -r38400 -vSD1.1.0 -nSDqm"
    "-pCOM -r38400 -vSD1.1.0 -nSDqm"
    "-p1 -r1200 -vSD1.1.0 -nSDqm"
    "-p1 -r57600 -vSD1.1.0 -nSDt1"
    "-p1 -r38400 -vSD1.1 -nSDqm"
    "-p1 -r38400 -vSD1.1.0 -nXYqm"
    "-p1 -r38400 -vSD1.1.0 -nSDqm -d/a b"
    "-p1 -r38400 -vSD1.1.0 -nSDqm -cT1"
    "-p1 -r38400 -vSD1.1.0 -nSDqm -IgnoreCardID"
    "-p1 -r38400 -vSD1.1.0 -nSDqm --nosuch"
    "--version"
)
for c in "${cmdcases[@]}"; do
    read -r -a a <<<"$c"
    win "$work" "$work/c-win.out" "${a[@]}"; sw=$st
    lin "$work" "$work/c-lin.out" "${a[@]}"; sl=$st
    check "cardup $c: status $sw, same bytes" \
        eval '[ "$sw" -eq "$sl" ] && [ "$sw" -ne 0 -o "$c" = --version ] && cmp -s "$work/c-win.out" "$work/c-lin.out"'
done

echo "== File errors: the same bytes and status as on Linux"
filecases=(
    "$work/g3|-r38400 -vSD1.1.0 -nSDqm"
    "$work/badcrc|-r38400 -vSD1.1.0 -nSDqm -vNA1.2.0 -nNAqm"
    "$work|-r38400 -vSD1.1.0 -nSDqm"
    "$work|-r38400 -vSD1.1.0 -nSDqm -d$work/nodir"
    "$work|-r38400 -vSD1.1.0 -nSDqm -d$work/image.bin"
)
for fc in "${filecases[@]}"; do
    dir=${fc%%|*}
    read -r -a a <<<"${fc#*|}"
    sim --idle-exit=3000
    win "$dir" "$work/f-win.out" -p1 "${a[@]}"; sw=$st
    lin "$dir" "$work/f-lin.out" -p"$pty" "${a[@]}"; sl=$st
    stop_sims
    check "$(basename "$dir"): ${a[*]}: status $sw ($(grep -a -o '\*\*Error\*\* [^\n]*' "$work/f-win.out" | head -1)), same bytes" \
        eval '[ "$sw" -ne 0 ] && [ "$sw" -eq "$sl" ] && cmp -s "$work/f-win.out" "$work/f-lin.out"'
done

echo "== A port that names no device"
# -p2: COM2 is mapped to a path where nothing is; -pCOM9: the port by name.
for p in 2 COM9; do
    win "$work" "$work/p-win.out" -p$p "${g1[@]}"
    line=$(grep -a '^\*\*Warning\*\* Cannot open ' "$work/p-win.out" | head -1 || true)
    name='\\.\'COM${p#COM}
    echo "   $line"
    check "-p$p: exit status 200 (-56) (was $st)" [ "$st" -eq 200 ]
    check "-p$p: the warning line names $name and a reason" \
        eval '[[ "$line" == "**Warning** Cannot open $name: "?* ]]'
    # With a line break of the reason's own, an empty line would follow it.
    check "-p$p: the reason carries no break or blank of its own" \
        eval 'no_cr "$work/p-win.out" && [ "${line% }" = "$line" ] && [ -n "$(grep -a -A1 "^\*\*Warning" "$work/p-win.out" | sed -n 2p)" ]'
    check "-p$p: the -56 error line" grep -q -a "^\*\*Error\*\* Invalid COM Port Handler" "$work/p-win.out"
done

echo "== --list-ports under Wine: the mapped ports, in the form of the Linux list"
# Wine lists its mapped COM ports in HARDWARE\DEVICEMAP\SERIALCOMM; its
# SetupAPI knows nothing of them, so no field follows a name. The blocks
# are the formatter's that Linux uses: a path, then "    label: text" lines.
win "$work" "$work/lp-win.out" --list-ports
lin "$work" "$work/lp-lin.out" --list-ports
sed 's/^/   | /' "$work/lp-win.out"
fields='^    (name|driver|usb|manufacturer|product|serial|stable name): [^ ].*$'
list_form() {   # FILE PORT-PATTERN: after the banner, blocks or the line for none
    [ "$(sed 1d "$1")" = "No serial ports found" ] || ! sed 1d "$1" | grep -a -v -E -e "$2" -e "$fields"
}
check "exit status 0 (was $st)" [ "$st" -eq 0 ]
check "the banner line of the Linux list" eval '[ "$(head -n 1 "$work/lp-win.out")" = "$(head -n 1 "$work/lp-lin.out")" ]'
check "then a COMn line per port and field lines, the form of the Linux list" \
    eval 'list_form "$work/lp-win.out" "^COM[0-9]+$" && list_form "$work/lp-lin.out" "^/dev/[^ ]+$"'
check "COM1, COM5 and COM10 (mapped here) in natural order" \
    eval '[ "$(grep -a -x -E "COM(1|5|10)" "$work/lp-win.out" | tr "\n" " ")" = "COM1 COM5 COM10 " ]'
check "no carriage return before a line feed" no_cr "$work/lp-win.out"

echo "== SetupAPI: loaded for --list-ports alone, not at every run's start"
# Wine's +loaddll trace names each DLL the program loads.
dlls_of() {   # OUT ARGS...
    local out=$1; shift
    (cd "$work" && WINEDEBUG=+loaddll timeout 120 wine "$cardup_exe" "$@" >/dev/null 2>"$out" </dev/null) || true
}
dlls_of "$work/dlls-run" -p2 "${g1[@]}"
dlls_of "$work/dlls-list" --list-ports
check "a run (-p2) loads kernel32.dll but neither setupapi.dll nor cfgmgr32.dll" \
    eval 'grep -q -i "Loaded L.*kernel32" "$work/dlls-run" && ! grep -q -i -E "Loaded L.*(setupapi|cfgmgr32)" "$work/dlls-run"'
check "--list-ports loads setupapi.dll and cfgmgr32.dll" \
    eval 'grep -q -i "Loaded L.*setupapi" "$work/dlls-list" && grep -q -i "Loaded L.*cfgmgr32" "$work/dlls-list"'

echo "== Ctrl-C: a console control event under Wine"
sim --ignore-triggers=1000 --idle-exit=20000
(cd "$work" && exec wine "$cardup_exe" -p1 "${g1[@]}" >"$work/int.out" 2>/dev/null </dev/null) &
run=$!
sleep 3
kill -INT "$run"
st=0
wait "$run" || st=$?
stop_sims
check "exit status 255 (was $st)" [ "$st" -eq 255 ]
check "through the abort path" grep -q -a "\*\*\* Program Aborted \*\*\*" "$work/int.out"
check "the failure verdict after it" grep -q -a "Software Download Unsuccessful!" "$work/int.out"

echo "== On a console: the code page 437 glyphs show"
if command -v script >/dev/null; then
    # A terminal makes Wine give the program a console; one withheld trigger
    # answer makes the ticker print its dots (0xF9) on it.
    sim --ignore-triggers=1 --work-space=32
    (cd "$work" && LANG=C.UTF-8 timeout 120 script -qec \
        "wine '$cardup_exe' -p1 ${g1[*]}" /dev/null >"$work/tty.out" 2>/dev/null </dev/null) || true
    stop_sims
    check "the dot shows as U+2219 on the console" grep -q -a $'\xE2\x88\x99' "$work/tty.out"
    check "the run on the console succeeded" grep -q -a "Software Download Successful!" "$work/tty.out"
else
    fail "script(1) is missing: no console test"
fi

echo "== Waiting uses no CPU: process CPU time over a paced run"
# Two trigger answers withheld: about 10 s of waiting for the card.
sim --ignore-triggers=2 --work-space=32
# Meanwhile, the line as the open has set it.
(sleep 4; stty -F "$pty" -a >"$work/stty-during" 2>&1 || true) &
sampler=$!
t0=$(date +%s.%N)
cpu=$( { cd "$work" && wine "$cardup_exe" -p1 "${g1[@]}" >"$work/paced.out" 2>/dev/null </dev/null; times; } |
       tail -1 | awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.2f", u[1]*60 + u[2] + s[1]*60 + s[2] }')
t1=$(date +%s.%N)
wait "$sampler" || true
stop_sims
wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
echo "   wall $wall s, CPU $cpu s (cardup.exe with the Wine loader)"
check "the paced run succeeded" grep -q -a "Software Download Successful!" "$work/paced.out"
check "waited at least 9 s" awk -v w="$wall" 'BEGIN { exit !(w >= 9) }'
check "the open had set the line to 57600 bit/s, 8N1, RTS/CTS" \
    eval 'grep -q "speed 57600 baud" "$work/stty-during" && dcb_view "$work/stty-during" | grep -qx crtscts &&
          dcb_view "$work/stty-during" | grep -qx cs8 && dcb_view "$work/stty-during" | grep -qx -- -parenb'
check "CPU under 10 % of the wall time" awk -v c="$cpu" -v w="$wall" 'BEGIN { exit !(c < w / 10) }'

echo "== A port that goes away during the run"
# The card's end of the line closes half way through a slow download, as a
# pulled USB adapter does: the run ends at once with the -56 error, not
# after the exchange's time-outs and retries.
sim --baud=9600 --work-space=32
(cd "$work" && exec timeout 60 wine "$cardup_exe" -p1 "${g1[@]}" >"$work/lost.out" 2>/dev/null </dev/null) &
run=$!
sleep 4
t0=$(date +%s.%N)
stop_sims
st=0
wait "$run" || st=$?
t1=$(date +%s.%N)
took=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
echo "   ended $took s after the hang-up: $(grep -a -m1 '^\*\*Error\*\*' "$work/lost.out")"
check "exit status 200 (-56) (was $st)" [ "$st" -eq 200 ]
check "the -56 error line" grep -q -a "^\*\*Error\*\* Invalid COM Port Handler" "$work/lost.out"
lost=$(grep -a '^\*\*Warning\*\* Lost ' "$work/lost.out" || true)
echo "   $lost"
check "one warning line in the POSIX form, naming \\\\.\\COM1 and a reason" \
    eval '[ "$(printf "%s\n" "$lost" | wc -l)" -eq 1 ] && [[ "$lost" == "**Warning** Lost \\\\.\\COM1: "?* ]]'
check "the failure verdict" grep -q -a "Software Download Unsuccessful!" "$work/lost.out"
check "ended within 3 s, before any time-out of the exchange could" awk -v t="$took" 'BEGIN { exit !(t < 3) }'

echo "== A card that never answers the reboot (waits about 30 s)"
sim --drop=reboot --idle-exit=40000 --work-space=32
win "$work" "$work/rb-win.out" -p1 "${g1[@]}"
stop_sims
check "exit status 204 (-52) (was $st)" [ "$st" -eq 204 ]
check "failure verdict" grep -q -a "Software Download Unsuccessful!" "$work/rb-win.out"

echo
if [ "$fails" -ne 0 ]; then
    echo "windows-test: $fails check(s) FAILED"
    exit 1
fi
echo "windows-test: all checks passed"
