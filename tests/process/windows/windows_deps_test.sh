#!/usr/bin/env bash
# The parts of scripts/windows-deps.sh that decide what to build and where the sources come
# from, on sample versions and sample apt source files; the reuse of a complete cache without
# asking apt anything; and the configure step of the Windows preset without the dependencies.
# Downloads nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/../../.." && pwd)
# shellcheck source=scripts/windows-deps.sh
source "$root/scripts/windows-deps.sh"
set +e  # every check below reports on its own; the summary decides the exit code

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

check() {
  local name=$1 expected=$2 actual=$3
  if [ "$expected" = "$actual" ]; then
    echo "ok      $name"
  else
    echo "FAILED  $name"
    echo "  expected: $(printf '%q' "$expected")"
    echo "  actual:   $(printf '%q' "$actual")"
    failures=$((failures + 1))
  fi
}

# --- upstream_of: the part of a Debian version that the pins name ---------------------------
while read -r name version upstream; do
  check "upstream_of/$name" "$upstream" "$(upstream_of "$version")"
done <<'EOF'
RepackedWithRevision       8.6.13+dfsg-2             8.6.13
PointReleaseRevision       3.40.1-2+deb12u2          3.40.1
PlainRevision              8.6.13-2                  8.6.13
Epoch                      1:8.6.13+dfsg-3           8.6.13
NumberedRepack             8.6.13+dfsg1-1            8.6.13
BackportRevision           3.40.1-2~bpo11+1          3.40.1
NativePackageNoRevision    3.40.1                    3.40.1
HyphenInUpstream           1.2-beta-3                1.2-beta
AnotherUpstream            8.6.14+dfsg-1             8.6.14
LongerUpstream             8.6.13.1-1                8.6.13.1
PreRelease                 3.40.1~rc1-1              3.40.1~rc1
EOF

check "orig_version_of/KeepsTheRepackSuffix" "8.6.13+dfsg" "$(orig_version_of 1:8.6.13+dfsg-2)"
check "orig_version_of/HyphenInUpstream" "1.2-beta" "$(orig_version_of 1.2-beta-3)"

# --- pick_version: the newest Debian revision of the pinned upstream version ----------------
while read -r name upstream expected offered; do
  # shellcheck disable=SC2086 # one version per word
  actual=$(pick_version "$upstream" $offered) || actual="(none)"
  check "pick_version/$name" "$expected" "$actual"
done <<'EOF'
OnlyOffered            8.6.13  8.6.13+dfsg-2          8.6.13+dfsg-2
NewestRevision         8.6.13  8.6.13+dfsg-3          8.6.13+dfsg-2 8.6.13+dfsg-3 8.6.13+dfsg-1
PointReleaseByDpkg     3.40.1  3.40.1-2+deb12u10      3.40.1-2+deb12u9 3.40.1-2+deb12u10 3.40.1-2
BackportIsOlder        3.40.1  3.40.1-2               3.40.1-2~bpo11+1 3.40.1-2
OtherUpstreamIgnored   8.6.13  8.6.13-2               8.6.14-1 8.6.13-2 8.6.12-5
OnlyOtherUpstreams     8.6.13  (none)                 8.6.14-1 8.6.12-5
NothingOffered         8.6.13  (none)
EOF

# --- stamp_is_current: when a built cache is reused -----------------------------------------
while IFS='|' read -r name expected stamp; do
  printf '%s\n' "$stamp" >"$work/stamp"
  if stamp_is_current "$work/stamp"; then actual=reused; else actual=rebuilt; fi
  check "stamp_is_current/$name" "$expected" "$actual"
done <<'EOF'
CacheBuiltWithExactRevisions|reused|tcl8.6=8.6.13+dfsg-2 tk8.6=8.6.13-2 sqlite3=3.40.1-2+deb12u2 libsodium=1.0.18-1+deb12u1
NewerRevisions|reused|tcl8.6=8.6.13+dfsg-3 tk8.6=8.6.13-3 sqlite3=3.40.1-2+deb12u7 libsodium=1.0.18-1+deb12u4
OtherOrder|reused|libsodium=1.0.18-1+deb12u1 sqlite3=3.40.1-2+deb12u2 tk8.6=8.6.13-2 tcl8.6=8.6.13+dfsg-2
OtherTkUpstream|rebuilt|tcl8.6=8.6.13+dfsg-2 tk8.6=8.6.14-1 sqlite3=3.40.1-2+deb12u2 libsodium=1.0.18-1+deb12u1
OtherSqliteUpstream|rebuilt|tcl8.6=8.6.13+dfsg-2 tk8.6=8.6.13-2 sqlite3=3.46.1-1 libsodium=1.0.18-1+deb12u1
OtherLibsodiumUpstream|rebuilt|tcl8.6=8.6.13+dfsg-2 tk8.6=8.6.13-2 sqlite3=3.40.1-2+deb12u2 libsodium=1.0.20-1
MadeBeforeLibsodium|rebuilt|tcl8.6=8.6.13+dfsg-2 tk8.6=8.6.13-2 sqlite3=3.40.1-2+deb12u2
PackageMissing|rebuilt|tcl8.6=8.6.13+dfsg-2 tk8.6=8.6.13-2 libsodium=1.0.18-1+deb12u1
Empty|rebuilt|
EOF
rm -f "$work/stamp"
if stamp_is_current "$work/stamp"; then actual=reused; else actual=rebuilt; fi
check "stamp_is_current/NoStamp" rebuilt "$actual"

# --- package_is_built: what an incomplete cache builds again ---------------------------------
# A cache made before libsodium joined the pins: Tcl, Tk and SQLite stay, libsodium is built.
mkdir -p "$work/old-cache"
echo "8.6.13+dfsg-2" >"$work/old-cache/.done-tcl8.6"
echo "8.6.13-2" >"$work/old-cache/.done-tk8.6"
echo "3.40.1-2+deb12u2" >"$work/old-cache/.done-sqlite3"
while read -r name package version expected; do
  if package_is_built "$work/old-cache" "$package" "$version"; then actual=kept; else actual=built; fi
  check "package_is_built/$name" "$expected" "$actual"
done <<'EOF'
SameRevision           tcl8.6     8.6.13+dfsg-2      kept
NewerRevisionOffered   sqlite3    3.40.1-2+deb12u7   kept
OtherUpstreamOffered   tk8.6      8.6.14-1           built
NoMarkYet              libsodium  1.0.18-1+deb12u1   built
EOF

# --- the whole script on a complete cache: reused without apt, sudo or a compiler -----------
mkdir -p "$work/cache/install" "$work/no-tools"
echo "tcl8.6=8.6.13+dfsg-2 tk8.6=8.6.13-2 sqlite3=3.40.1-2+deb12u2 libsodium=1.0.18-1+deb12u1" \
  >"$work/cache/install/.complete"
for tool in apt-get apt-cache sudo tar make "$HOST-gcc-posix"; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/tools-called"\nexit 1\n' "$tool" "$work" >"$work/no-tools/$tool"
  chmod +x "$work/no-tools/$tool"
done
output=$(PATH="$work/no-tools:$PATH" HALVENOR_WINDOWS_DEPS="$work/cache" \
  bash "$root/scripts/windows-deps.sh" 2>"$work/progress")
check "main/CompleteCacheIsReused" "$work/cache/install" "$output"
check "main/CompleteCacheAsksNoTool" "" "$(cat "$work/tools-called" 2>/dev/null)"
check "main/CompleteCacheNamesTheVersions" \
  "windows-deps: reusing tcl8.6=8.6.13+dfsg-2 tk8.6=8.6.13-2 sqlite3=3.40.1-2+deb12u2 libsodium=1.0.18-1+deb12u1 in $work/cache/install" \
  "$(cat "$work/progress")"

# --- debian_entries and source_twin: the machine's Debian entries as deb-src ----------------
deb822=$work/apt-deb822
mkdir -p "$deb822/sources.list.d"
cat >"$deb822/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
echo "deb http://old.example/debian bullseye main" >"$deb822/sources.list"
entries=$(debian_entries "$deb822") || entries="(none)"
check "debian_entries/Deb822FirstWhenBothExist" "$deb822/sources.list.d/debian.sources" "$entries"
check "source_twin/Deb822" "Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" "$(source_twin "$entries")"
check "source_twin_name/Deb822" halvenor-deb-src.sources "$(source_twin_name "$entries")"

classic=$work/apt-classic
mkdir -p "$classic/sources.list.d"
cat >"$classic/sources.list" <<'EOF'
# See sources.list(5)
deb http://deb.debian.org/debian bookworm main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://security.debian.org/debian-security bookworm-security main
deb-src http://deb.debian.org/debian bookworm main
  deb	http://deb.debian.org/debian bookworm-updates main contrib
#deb http://deb.debian.org/debian bookworm-backports main
debian-not-an-entry
EOF
entries=$(debian_entries "$classic") || entries="(none)"
check "debian_entries/ClassicList" "$classic/sources.list" "$entries"
check "source_twin/ClassicList" "deb-src http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://security.debian.org/debian-security bookworm-security main
deb-src	http://deb.debian.org/debian bookworm-updates main contrib" "$(source_twin "$entries")"
check "source_twin_name/ClassicList" halvenor-deb-src.list "$(source_twin_name "$entries")"

commented=$work/apt-commented
mkdir -p "$commented"
printf '# deb http://deb.debian.org/debian bookworm main\ndeb-src http://x/debian bookworm main\n' \
  >"$commented/sources.list"
entries=$(debian_entries "$commented") || entries="(none)"
check "debian_entries/ClassicListWithoutDebLines" "(none)" "$entries"
entries=$(debian_entries "$work/no-such-apt") || entries="(none)"
check "debian_entries/Nothing" "(none)" "$entries"

# --- the Windows preset without its dependencies stops and names the script -----------------
configure_log=$work/configure.log
(cd "$root" && cmake --preset windows -B "$work/configure" \
  -DHALVENOR_WINDOWS_DEPS="$work/no-deps" >"$configure_log" 2>&1)
status=$?
check "configure/StopsWithoutDependencies" 1 "$status"
if grep -q "scripts/windows-deps.sh" "$configure_log"; then actual=named; else actual=unnamed; fi
check "configure/NamesTheScript" named "$actual"
if [ "$actual" != named ]; then
  cat "$configure_log"
fi

echo "$failures failed"
[ "$failures" = 0 ]
