#!/usr/bin/env bash
# Builds the Windows (mingw-w64, x86-64) dependencies from Debian's own source packages:
# Tcl 8.6 and Tk 8.6 as DLLs with their script libraries, SQLite 3 and libsodium as static
# libraries.
# The result goes to a cache folder outside the clone and is reused while it holds the pinned
# upstream versions.
#   HALVENOR_WINDOWS_DEPS  the cache folder (default: ~/.cache/halvenor/windows-deps)
# Prints nothing but progress (on standard error); the last line of standard output is the
# cache's install folder.
set -euo pipefail

# The upstream versions this project is built and tested with. Debian's revision of them is
# whatever the mirror offers: a mirror keeps only the current one, and a point release replaces
# it (a security fix, typically), so pinning the revision would break the build on the day of
# the release. Another upstream version stops the script instead of building something untested.
readonly TCL_PACKAGE=tcl8.6 TCL_UPSTREAM=8.6.13
readonly TK_PACKAGE=tk8.6 TK_UPSTREAM=8.6.13
readonly SQLITE_PACKAGE=sqlite3 SQLITE_UPSTREAM=3.40.1
readonly SODIUM_PACKAGE=libsodium SODIUM_UPSTREAM=1.0.18
readonly PINS="$TCL_PACKAGE=$TCL_UPSTREAM $TK_PACKAGE=$TK_UPSTREAM $SQLITE_PACKAGE=$SQLITE_UPSTREAM \
$SODIUM_PACKAGE=$SODIUM_UPSTREAM"
readonly HOST=x86_64-w64-mingw32

# The upstream part of a Debian version: no epoch, no Debian revision, no repack suffix
# ("1:8.6.13+dfsg-2" and "8.6.13+dfsg-3+deb12u1" give "8.6.13").
upstream_of() {
  local version=$1
  if [[ $version =~ ^[0-9]+: ]]; then
    version=${version#*:}
  fi
  if [[ $version == *-* ]]; then
    version=${version%-*}
  fi
  if [[ $version =~ ^(.*)[+~](dfsg|ds|repack)[0-9.]*$ ]]; then
    version=${BASH_REMATCH[1]}
  fi
  echo "$version"
}

# The version without epoch and Debian revision: how Debian names the original tarball.
orig_version_of() {
  local version=$1
  if [[ $version =~ ^[0-9]+: ]]; then
    version=${version#*:}
  fi
  echo "${version%-*}"
}

# pick_version UPSTREAM OFFERED...: the newest offered version of that upstream version; fails
# when none is.
pick_version() {
  local upstream=$1 best="" version
  shift
  for version in "$@"; do
    if [ "$(upstream_of "$version")" = "$upstream" ]; then
      if [ -z "$best" ] || dpkg --compare-versions "$version" gt "$best"; then
        best=$version
      fi
    fi
  done
  [ -n "$best" ] || return 1
  echo "$best"
}

# stamp_is_current STAMP: whether a cache stamp ("package=version ...", Debian versions) holds
# the pinned upstream version of every package.
stamp_is_current() {
  local stamp=$1 pin package entry found entries=()
  [ -f "$stamp" ] || return 1
  read -ra entries <"$stamp" || true  # the stamp is one line; an empty one has no entries
  for pin in $PINS; do
    package=${pin%%=*}
    found=0
    for entry in "${entries[@]}"; do
      if [ "${entry%%=*}" = "$package" ] && [ "$(upstream_of "${entry#*=}")" = "${pin#*=}" ]; then
        found=1
      fi
    done
    [ $found = 1 ] || return 1
  done
}

# package_is_built PREFIX PACKAGE VERSION: whether PREFIX holds PACKAGE built from the upstream
# version of the Debian version VERSION (its done-mark, written once it was installed). A cache
# made before a package joined the pins has the others' marks and so builds only the newcomer.
package_is_built() {
  local mark="$1/.done-$2"
  [ -f "$mark" ] && [ "$(upstream_of "$(cat "$mark")")" = "$(upstream_of "$3")" ]
}

# debian_entries APT_DIR: the file with the machine's Debian package entries: the deb822
# debian.sources of current installations, else a classic sources.list with a "deb" line.
debian_entries() {
  local apt_dir=$1
  if [ -f "$apt_dir/sources.list.d/debian.sources" ]; then
    echo "$apt_dir/sources.list.d/debian.sources"
  elif [ -f "$apt_dir/sources.list" ] && grep -Eq '^[[:space:]]*deb[[:space:]]' "$apt_dir/sources.list"; then
    echo "$apt_dir/sources.list"
  else
    return 1
  fi
}

# source_twin FILE: the deb-src twin of the entries in FILE, in FILE's own format (deb822 for a
# .sources file, one line per entry otherwise). Comments and existing deb-src lines are left out.
source_twin() {
  local file=$1
  if [[ $file == *.sources ]]; then
    sed -e 's/^Types:.*/Types: deb-src/' "$file"
  else
    sed -n -e 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' "$file"
  fi
}

# The name of the twin's file: apt reads deb822 only from *.sources, one-line entries only from
# *.list.
source_twin_name() {
  if [[ $1 == *.sources ]]; then
    echo halvenor-deb-src.sources
  else
    echo halvenor-deb-src.list
  fi
}

main() {
  cd "$(dirname "$0")/.."
  local cache="${HALVENOR_WINDOWS_DEPS:-$HOME/.cache/halvenor/windows-deps}"
  local prefix="$cache/install"
  local stamp="$prefix/.complete"

  if stamp_is_current "$stamp"; then
    echo "windows-deps: reusing $(cat "$stamp") in $prefix" >&2
    echo "$prefix"
    return 0
  fi

  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
  fi

  # Source package lists: a deb-src twin of the machine's own Debian entries, in a file of its
  # own, so that the binary package lists are never touched.
  local entries twin
  if ! entries=$(debian_entries /etc/apt); then
    echo "windows-deps: no Debian entries to derive source entries from" \
      "(neither /etc/apt/sources.list.d/debian.sources nor a 'deb' line in /etc/apt/sources.list)" >&2
    return 1
  fi
  twin=/etc/apt/sources.list.d/$(source_twin_name "$entries")
  if [ ! -f "$twin" ]; then
    echo "windows-deps: adding Debian source package entries ($twin, from $entries)" >&2
    source_twin "$entries" | "${as_root[@]}" tee "$twin.new" >/dev/null
    "${as_root[@]}" mv "$twin.new" "$twin"
    "${as_root[@]}" apt-get update -q >&2
  fi

  # The Debian version of each pinned upstream version that the mirror offers.
  local -A versions
  local pin package upstream offered
  for pin in $PINS; do
    package=${pin%%=*}
    upstream=${pin#*=}
    offered=$(apt-cache showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
    # shellcheck disable=SC2086 # one version per word
    if ! versions[$package]=$(pick_version "$upstream" $offered); then
      offered=${offered:-none}
      echo "windows-deps: no source package of $package $upstream is offered here" \
        "(offered: ${offered//$'\n'/ })" >&2
      return 1
    fi
    echo "windows-deps: $package $upstream: using Debian's ${versions[$package]}" >&2
  done

  mkdir -p "$cache/src" "$prefix"
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)

  # Each package is unpacked afresh from its Debian original tarball and marked done in the
  # prefix once installed (the mark holds the Debian version), so that an interrupted run redoes
  # only what is missing.
  unpack() {
    local package=$1 version=${versions[$1]}
    echo "windows-deps: fetching source $package $version" >&2
    (cd "$cache/src" && apt-get source --download-only -q "$package=$version" >&2)
    local orig
    orig=$(ls "$cache/src/${package}_$(orig_version_of "$version")".orig.tar.* | head -n 1)
    rm -rf "$cache/build/$package"
    mkdir -p "$cache/build/$package"
    tar -xf "$orig" -C "$cache/build/$package" --strip-components=1
  }
  # Debian's patches of a package, in the order of their series file, onto its unpacked tree.
  apply_debian_patches() {
    local package=$1 version=${versions[$1]} tree="$cache/build/$1" name
    local debian
    debian=$(ls "$cache/src/${package}_${version#*:}".debian.tar.* | head -n 1)
    tar -xf "$debian" -C "$tree" debian
    [ -f "$tree/debian/patches/series" ] || return 0
    while read -r name _; do
      case "$name" in '' | '#'*) continue ;; esac
      echo "windows-deps: applying Debian's $name to $package" >&2
      patch -d "$tree" -p1 --forward --quiet <"$tree/debian/patches/$name" >&2 || return 1
    done <"$tree/debian/patches/series"
  }
  is_done() { package_is_built "$prefix" "$1" "${versions[$1]}"; }
  mark_done() { echo "${versions[$1]}" >"$prefix/.done-$1"; }

  if ! is_done "$TCL_PACKAGE"; then
    unpack "$TCL_PACKAGE"
    echo "windows-deps: building Tcl" >&2
    (cd "$cache/build/$TCL_PACKAGE/win" &&
      ./configure --host=$HOST --enable-64bit --prefix="$prefix" >&2 &&
      make -j"$jobs" >&2 && make install >&2)
    mark_done "$TCL_PACKAGE"
  fi

  if ! is_done "$TK_PACKAGE"; then
    [ -d "$cache/build/$TCL_PACKAGE/win" ] || unpack "$TCL_PACKAGE"
    unpack "$TK_PACKAGE"
    echo "windows-deps: building Tk" >&2
    (cd "$cache/build/$TK_PACKAGE/win" &&
      ./configure --host=$HOST --enable-64bit --prefix="$prefix" \
        --with-tcl="$prefix/lib" >&2 &&
      make -j"$jobs" >&2 && make install >&2)
    mark_done "$TK_PACKAGE"
  fi

  # SQLite: the source tree's own build generates the amalgamation (its generators are
  # build-machine programs, so that step is configured for this machine); the amalgamation is
  # then compiled for Windows as a static library.
  if ! is_done "$SQLITE_PACKAGE"; then
    unpack "$SQLITE_PACKAGE"
    echo "windows-deps: building SQLite" >&2
    (cd "$cache/build/$SQLITE_PACKAGE" &&
      ./configure --disable-tcl --disable-readline >&2 &&
      make sqlite3.c sqlite3.h >&2 &&
      $HOST-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_DQS=0 -DSQLITE_OMIT_LOAD_EXTENSION \
        -c sqlite3.c -o sqlite3-windows.o &&
      $HOST-ar rcs libsqlite3.a sqlite3-windows.o &&
      install -D -m 0644 sqlite3.h "$prefix/include/sqlite3.h" &&
      install -D -m 0644 libsqlite3.a "$prefix/lib/libsqlite3.a")
    mark_done "$SQLITE_PACKAGE"
  fi

  # libsodium: Debian's original tarball is the upstream git tree, without a configure script,
  # so autoreconf makes one. Debian's own patches go in first: its revisions of libsodium are
  # security fixes, and the Windows agent should check signatures with the same code as the
  # Linux one.
  if ! is_done "$SODIUM_PACKAGE"; then
    unpack "$SODIUM_PACKAGE"
    apply_debian_patches "$SODIUM_PACKAGE"
    echo "windows-deps: building libsodium" >&2
    (cd "$cache/build/$SODIUM_PACKAGE" &&
      autoreconf -fi >&2 &&
      ./configure --host=$HOST --disable-shared --enable-static --disable-dependency-tracking \
        --prefix="$prefix" >&2 &&
      make -j"$jobs" >&2 && make install >&2)
    mark_done "$SODIUM_PACKAGE"
  fi

  rm -rf "$cache/build"
  echo "$TCL_PACKAGE=${versions[$TCL_PACKAGE]} $TK_PACKAGE=${versions[$TK_PACKAGE]}" \
    "$SQLITE_PACKAGE=${versions[$SQLITE_PACKAGE]} $SODIUM_PACKAGE=${versions[$SODIUM_PACKAGE]}" >"$stamp"
  echo "$prefix"
}

# Sourced (by its test), it only defines the functions above.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
