#!/usr/bin/env bash
# Fault-injection soak: N seeded runs (default 200) of complete group 1 and
# group 2 downloads by cardup against cardsim, with faults drawn per run.
# Prints one line per run, the count of each outcome class with its
# breakdown, and last: runs=N success=S failed_clean=F silent_corruption=X crashes=K
# Exit status 0 only when there is no silent corruption and no crash.
#
# Usage: scripts/soak.sh [N] [cardsoak options: --seed=S --jobs=J --quick --keep=DIR]
#   The runs spend most of their time waiting for time-outs, so they run
#   side by side (--jobs, default 8). A lost reply costs cardup its full
#   answer time-out (20 s for data, up to 4 min for a programming request);
#   --quick puts reply faults only on requests with short time-outs; a late
#   answer waits out up to three of its request's answer time-outs.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
runs=${1:-200}
shift || true
build=${BUILD_DIR:-build}
build_into "$build" -- cardsoak cardup cardsim
exec "$build/cardsoak" --runs="$runs" "$@"
