#!/usr/bin/env bash
# Installs every Debian package the Linux build and its tests need; with --windows also what the
# Windows cross build, its dependency build (scripts/windows-deps.sh) and its tests under Wine
# need. Safe to run again: packages that are already installed are left alone, and nothing asks
# questions.
set -euo pipefail

packages=(
  build-essential
  cmake
  ninja-build
  googletest
  nlohmann-json3-dev
  libssl-dev
  libx11-dev
  libxss-dev
  libxrandr-dev
  libcurl4-openssl-dev
  libsqlite3-dev
  libpq-dev
  postgresql
  libcpp-httplib-dev
  pkg-config
  libbenchmark-dev
  libnotify-dev
  libdbusmenu-glib-dev
  dbus-daemon
  tcl8.6-dev
  tk8.6-dev
  fonts-wqy-microhei
  fonts-symbola
  xvfb
  xdotool
  iproute2
  libfaketime
  python3
  python3-tk
  clang-format
  clang
  libclang-rt-14-dev
  libsodium-dev
  chromium
  chromium-driver
  python3-selenium
)
if [ "${1:-}" = "--windows" ]; then
  packages+=(
    g++-mingw-w64-x86-64-posix
    gcc-mingw-w64-x86-64-posix
    binutils-mingw-w64-x86-64
    wine
    wine64
    tcl
    make
    xz-utils
    dpkg-dev
    autoconf
    automake
    libtool
  )
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
# A fresh machine may have no package lists yet; an old list may name versions that are gone.
if ! compgen -G "/var/lib/apt/lists/*_Packages*" >/dev/null; then
  "${as_root[@]}" apt-get update -q
fi
if ! "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
