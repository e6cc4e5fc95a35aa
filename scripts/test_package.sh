#!/usr/bin/env bash
# Installs the build into a scratch prefix, makes the Debian package, unpacks
# it into a scratch root and runs the programs from there, as a technician's
# laptop would after `dpkg -i`.
#   test_package.sh BUILD_DIR CPACK PROGRAM...
# Exit 77 (skipped) only when the Debian tools are not on this machine.
set -euo pipefail
build=$1 cpack=$2
shift 2
programs=("$@")
pages=(cardup cardsim cardfw)

if ! command -v dpkg-deb >/dev/null; then
    echo "SKIP: dpkg-deb is not installed"
    exit 77
fi

case " ${programs[*]} " in
    *" cardup "*) ;;
    *) echo "SKIP: cardup itself is not built in this tree yet"; exit 77 ;;
esac

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The version the program reports must be the package's version, the
# project's (CARDUP_VERSION, set by ctest from CMakeLists.txt).
version=${CARDUP_VERSION:?CARDUP_VERSION: the project version, set by ctest}
check_version() {
    local bin=$1 out
    out=$("$bin" --version) || fail "$bin --version exited with $?"
    [ "$(tail -n1 <<<"$out")" = "cardup $version" ] || fail "$bin --version printed: $out"
    echo "ok: $bin --version: $out"
}

check_tree() {
    local root=$1 p
    for p in "${programs[@]}"; do
        [ -x "$root/bin/$p" ] || fail "$root/bin/$p is missing"
    done
    for p in "${pages[@]}"; do
        [ -f "$root/share/man/man1/$p.1.gz" ] || [ -f "$root/share/man/man1/$p.1" ] \
            || fail "man page $p.1 is missing under $root"
    done
}

# 1. cmake --install
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "$scratch/prefix"
check_version "$scratch/prefix/bin/cardup"

# 2. The package.
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 \
    || { cat "$scratch/cpack.log"; fail "cpack failed"; }
deb=$(ls "$scratch"/pkg/*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || { cat "$scratch/cpack.log"; fail "cpack wrote no .deb"; }
echo "ok: built $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = cardup ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version: $(dpkg-deb -f "$deb" Version)"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no dependency on libc6: $(dpkg-deb -f "$deb" Depends)"

# 3. Unpacked into a scratch root, the programs run from there.
dpkg-deb -x "$deb" "$scratch/root"
check_tree "$scratch/root/usr"
check_version "$scratch/root/usr/bin/cardup"
# Nothing outside /usr: a package must not drop files elsewhere.
stray=$(cd "$scratch/root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$stray" ] || fail "files outside /usr: $stray"

# 3a. Debian's conventions: a real maintainer, the copyright file, the
# changelog (native package: changelog.gz, gzip -9n, its top entry this
# version), the bash completion under each program's name.
maint=$(dpkg-deb -f "$deb" Maintainer)
[[ $maint =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\.[a-z]+\>$ && $maint != *localhost* ]] \
    || fail "maintainer field: $maint"
doc=$scratch/root/usr/share/doc/cardup
head -n1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "copyright file missing or not in the machine-readable format"
gzip -t "$doc/changelog.gz" || fail "changelog.gz is not a gzip file"
# Byte 3 holds the flags (0: no file name stored), bytes 4 to 7 the time (0).
[ "$(od -An -tx1 -j3 -N5 "$doc/changelog.gz" | tr -d ' ')" = 0000000000 ] \
    || fail "changelog.gz carries a name or a time stamp (gzip -n)"
[ "$(od -An -tx1 -j8 -N1 "$doc/changelog.gz" | tr -d ' ')" = 02 ] || fail "changelog.gz is not gzip -9"
zcat "$doc/changelog.gz" | head -n1 | grep -q "^cardup ($version) " \
    || fail "changelog's top entry is not $version: $(zcat "$doc/changelog.gz" | head -n1)"
if command -v dpkg-parsechangelog >/dev/null; then
    zcat "$doc/changelog.gz" >"$scratch/changelog"
    dpkg-parsechangelog -l "$scratch/changelog" -S Maintainer | grep -qx "$maint" \
        || fail "changelog's maintainer is not the package's"
fi
echo "ok: maintainer, copyright, changelog"
completions=$scratch/root/usr/share/bash-completion/completions
for p in "${programs[@]}"; do
    [ -f "$completions/$p" ] || fail "no bash completion for $p"
done
# The completion, run as bash runs it: the words so far, the reply offered.
complete_words() {
    (cd "$scratch" && PATH="$scratch/root/usr/bin:$PATH" bash -c '
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        func=$(complete -p "$1" | sed "s/.*-F \([^ ]*\) .*/\1/")
        "$func" "$1" "${COMP_WORDS[COMP_CWORD]}"
        printf "%s\n" "${COMPREPLY[@]}"' sh "$completions/cardup" "$@")
}
expect_offer() {
    local want=$1; shift
    complete_words "$@" | grep -qx -- "$want" || fail "completing '$*' does not offer $want: $(complete_words "$@")"
}
expect_offer --result= cardup --res
expect_offer -ignoreCardID cardup -ig
expect_offer -r38400 cardup -r38
case " ${programs[*]} " in *" cardsim "*) expect_offer --work-space= cardsim --work ;; esac
case " ${programs[*]} " in *" cardfw "*) expect_offer pack cardfw pa; expect_offer --sw-type= cardfw pack --sw ;; esac
echo "ok: bash completion"

# 3b. lintian, when it is on this machine: no error.
if command -v lintian >/dev/null; then
    lintian --no-cfg "$deb" >"$scratch/lintian.log" 2>&1 || true
    grep -v 'running with root privileges' "$scratch/lintian.log" || true
    if grep -q '^E: ' "$scratch/lintian.log"; then fail "lintian reports errors"; fi
    echo "ok: lintian reports no error"
else
    echo "note: lintian is not installed; not run"
fi

# 4. The packaged man pages open with man, as installed.
if command -v man >/dev/null; then
    for p in "${pages[@]}"; do
        page=$(ls "$scratch/root/usr/share/man/man1/$p.1"* | head -n1)
        MANWIDTH=80 man -l "$page" 2>"$scratch/man.err" | grep -q '^NAME' \
            || fail "man -l $page shows no NAME section"
        [ ! -s "$scratch/man.err" ] || { cat "$scratch/man.err"; fail "man -l $page warned"; }
    done
    echo "ok: packaged man pages render"
fi

# 5. A real install with dpkg into the scratch root's own database.
if command -v dpkg >/dev/null; then
    db="$scratch/dpkgroot"
    mkdir -p "$db/var/lib/dpkg/info" "$db/var/lib/dpkg/updates"
    touch "$db/var/lib/dpkg/status"
    dpkg --root="$db" --force-not-root --force-depends --log=/dev/null -i "$deb" \
        >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i failed"; }
    dpkg --root="$db" -L cardup | grep -q '/usr/bin/cardup$' || fail "dpkg -L does not list cardup"
    check_version "$db/usr/bin/cardup"
fi
echo "PASS"
