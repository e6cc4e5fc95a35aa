#!/usr/bin/env bash
# Checks that the lines a change adds or edits in C++ files are formatted as
# .clang-format says. Only those lines: older code keeps its hand layout
# (aligned tables, broken lines) until someone edits it.
#
# The change is what HEAD holds beyond the merge base with main (origin/main
# in a clone that has no local main); on main itself, or where that base is
# HEAD, it is the last commit. A clone without the commit before HEAD (a
# depth of 1) has nothing to compare with and says so.
#   scripts/format-check.sh [BASE]    another base commit
set -euo pipefail
. "$(dirname "$0")/lib.sh"
command -v git-clang-format >/dev/null || die "git-clang-format is missing (apt-get install clang-format)"

base=${1:-}
if [ -z "$base" ]; then
    for ref in main origin/main; do
        if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
            base=$(git merge-base HEAD "$ref" || true)
            break
        fi
    done
    if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
        base=$(git rev-parse -q --verify 'HEAD~1^{commit}' || true)
    fi
fi
if [ -z "$base" ]; then
    echo "format-check: no commit before HEAD to compare with; nothing checked"
    exit 0
fi
# git clang-format compares the working tree with BASE: the lines that
# differ are the ones it looks at.
clang-format --dump-config >/dev/null || die ".clang-format cannot be read"
rc=0
out=$(git clang-format --diff --extensions cpp,h "$base" -- . ':!tests/layers' 2>&1) || rc=$?
case $out in
"" | "no modified files to format" | "clang-format did not modify any files") ;;
"diff --git"*) ;;
*) die "git clang-format failed (status $rc): $out" ;;
esac
if [ "${out#diff --git}" = "$out" ]; then
    echo "format-check: the lines changed since $(git rev-parse --short "$base") are formatted"
    exit 0
fi
printf '%s\n' "$out"
die "lines changed since $(git rev-parse --short "$base") are not formatted as .clang-format says (the diff above; git clang-format $base applies it)"
