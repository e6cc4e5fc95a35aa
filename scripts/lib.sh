# What every script here would otherwise write again; sourced, never run:
#   . "$(dirname "$0")/lib.sh"    (from scripts/ or bench/: the path of this file)
# It moves to the top of the tree, as each script did for itself.
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The script's name, for its messages.
lib_name=$(basename "$0" .sh)

# die MESSAGE...: stops the script with MESSAGE on standard error.
die() {
    echo "$lib_name: $*" >&2
    exit 1
}

# The number of build jobs, the one rule of every script: $JOBS when set,
# else this machine's CPUs, four at most (the machine is shared).
cardup_jobs() {
    if [ -n "${JOBS:-}" ]; then
        echo "$JOBS"
        return
    fi
    local n
    n=$(nproc)
    if [ "$n" -gt 4 ]; then n=4; fi
    echo "$n"
}

# The CMake options that CI adds to every build (CI=true): warnings are
# errors.
cardup_ci_options() {
    if [ "${CI:-}" = true ]; then echo -DCARDUP_WERROR=ON; fi
}

# build_into DIR [CMAKE_OPTION...] [-- TARGET...]: configures the tree into
# DIR with the options (quietly) and builds the targets there, all when none
# is named. The build's own output goes to standard output.
build_into() {
    local dir=$1
    shift
    local options=() targets=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    if [ $# -gt 0 ]; then shift; fi
    for t in "$@"; do targets+=(--target "$t"); done
    # shellcheck disable=SC2046 # the CI options are words of their own
    cmake -S . -B "$dir" $(cardup_ci_options) "${options[@]}" >/dev/null || die "cmake could not configure $dir"
    cmake --build "$dir" -j"$(cardup_jobs)" "${targets[@]}"
}

# start_cardsim CARDSIM OUT ERR [OPTION...]: starts the card simulator in
# the background, its standard output in the file OUT and its errors in ERR,
# and waits (five seconds at most) for its first line, the path of its
# pseudo-terminal. Sets sim_pid and sim_port; stops the script when the
# line does not come.
start_cardsim() {
    local cardsim=$1 out=$2 err=$3
    shift 3
    "$cardsim" "$@" >"$out" 2>"$err" &
    sim_pid=$!
    sim_port=
    for _ in $(seq 100); do
        sim_port=$(head -n 1 "$out" 2>/dev/null || true)
        [ -n "$sim_port" ] && return 0
        sleep 0.05
    done
    die "cardsim did not start"
}
