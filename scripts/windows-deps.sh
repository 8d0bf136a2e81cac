#!/usr/bin/env bash
# Builds the Windows (mingw-w64, x86-64) dependencies from Debian's own source packages:
# Tcl 8.6 and Tk 8.6 as DLLs with their script libraries, and SQLite 3 as a static library.
# The result goes to a cache folder outside the clone and is reused when it is complete.
#   HALVENOR_WINDOWS_DEPS  the cache folder (default: ~/.cache/halvenor/windows-deps)
# Prints nothing but progress; the last line is the cache folder.
set -euo pipefail
cd "$(dirname "$0")/.."

# The exact source versions this project is built and tested with. A machine whose Debian
# mirror offers other versions stops here instead of building something untested.
readonly TCL_PACKAGE=tcl8.6 TCL_VERSION=8.6.13+dfsg-2
readonly TK_PACKAGE=tk8.6 TK_VERSION=8.6.13-2
readonly SQLITE_PACKAGE=sqlite3 SQLITE_VERSION=3.40.1-2+deb12u2
readonly HOST=x86_64-w64-mingw32

cache="${HALVENOR_WINDOWS_DEPS:-$HOME/.cache/halvenor/windows-deps}"
prefix="$cache/install"
stamp="$prefix/.complete"
wanted="$TCL_PACKAGE=$TCL_VERSION $TK_PACKAGE=$TK_VERSION $SQLITE_PACKAGE=$SQLITE_VERSION"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  echo "$prefix"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi

# Source package lists: a deb-src twin of the machine's own Debian entries, in a file of its
# own, so that the binary package lists are never touched.
src_list=/etc/apt/sources.list.d/halvenor-deb-src.sources
if [ ! -f "$src_list" ]; then
  if [ ! -f /etc/apt/sources.list.d/debian.sources ]; then
    echo "windows-deps: no /etc/apt/sources.list.d/debian.sources to derive source entries from" >&2
    exit 1
  fi
  echo "windows-deps: adding Debian source package entries ($src_list)" >&2
  sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
    "${as_root[@]}" tee "$src_list.new" >/dev/null
  "${as_root[@]}" mv "$src_list.new" "$src_list"
  "${as_root[@]}" apt-get update -q >&2
fi

for pin in $wanted; do
  package=${pin%%=*}
  version=${pin#*=}
  offered=$(apt-cache showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  if ! grep -qxF "$version" <<<"$offered"; then
    echo "windows-deps: source package $package $version is not offered here (offered: ${offered:-none})" >&2
    exit 1
  fi
done

mkdir -p "$cache/src" "$prefix"
jobs=$(nproc 2>/dev/null || echo 2)

# Each package is unpacked afresh from its Debian original tarball and marked done in the
# prefix once installed, so that an interrupted run redoes only what is missing.
unpack() {
  local package=$1 version=$2
  echo "windows-deps: fetching source $package $version" >&2
  (cd "$cache/src" && apt-get source --download-only -q "$package=$version" >&2)
  local orig
  orig=$(ls "$cache/src/${package}_${version%%-*}"*.orig.tar.* | head -n 1)
  rm -rf "$cache/build/$package"
  mkdir -p "$cache/build/$package"
  tar -xf "$orig" -C "$cache/build/$package" --strip-components=1
}

done_mark() { echo "$prefix/.done-$1-$2"; }

if [ ! -f "$(done_mark "$TCL_PACKAGE" "$TCL_VERSION")" ]; then
  unpack "$TCL_PACKAGE" "$TCL_VERSION"
  echo "windows-deps: building Tcl" >&2
  (cd "$cache/build/$TCL_PACKAGE/win" &&
    ./configure --host=$HOST --enable-64bit --prefix="$prefix" >&2 &&
    make -j"$jobs" >&2 && make install >&2)
  touch "$(done_mark "$TCL_PACKAGE" "$TCL_VERSION")"
fi

if [ ! -f "$(done_mark "$TK_PACKAGE" "$TK_VERSION")" ]; then
  [ -d "$cache/build/$TCL_PACKAGE/win" ] || unpack "$TCL_PACKAGE" "$TCL_VERSION"
  unpack "$TK_PACKAGE" "$TK_VERSION"
  echo "windows-deps: building Tk" >&2
  (cd "$cache/build/$TK_PACKAGE/win" &&
    ./configure --host=$HOST --enable-64bit --prefix="$prefix" \
      --with-tcl="$prefix/lib" >&2 &&
    make -j"$jobs" >&2 && make install >&2)
  touch "$(done_mark "$TK_PACKAGE" "$TK_VERSION")"
fi

# SQLite: the source tree's own build generates the amalgamation (its generators are build-machine
# programs, so that step is configured for this machine); the amalgamation is then compiled for
# Windows as a static library.
if [ ! -f "$(done_mark "$SQLITE_PACKAGE" "$SQLITE_VERSION")" ]; then
  unpack "$SQLITE_PACKAGE" "$SQLITE_VERSION"
  echo "windows-deps: building SQLite" >&2
  (cd "$cache/build/$SQLITE_PACKAGE" &&
    ./configure --disable-tcl --disable-readline >&2 &&
    make sqlite3.c sqlite3.h >&2 &&
    $HOST-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_DQS=0 -DSQLITE_OMIT_LOAD_EXTENSION \
      -c sqlite3.c -o sqlite3-windows.o &&
    $HOST-ar rcs libsqlite3.a sqlite3-windows.o &&
    install -D -m 0644 sqlite3.h "$prefix/include/sqlite3.h" &&
    install -D -m 0644 libsqlite3.a "$prefix/lib/libsqlite3.a")
  touch "$(done_mark "$SQLITE_PACKAGE" "$SQLITE_VERSION")"
fi

rm -rf "$cache/build"
echo "$wanted" >"$stamp"
echo "$prefix"
