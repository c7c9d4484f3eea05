#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need, and
# prepares a wine prefix that runs both 32- and 64-bit Windows programs.
# Safe to run again: packages already present are kept, the prefix is reused.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang lld libclang-rt-14-dev clang-tidy-14 clang-format-14
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine wine64 wine32:i386
  valgrind
  libboost-dev
  nlohmann-json3-dev libfftw3-dev libcairo2-dev
  libsoapysdr-dev soapysdr-tools python3-soapysdr soapyremote-server soapysdr0.8-module-remote
  python3-numpy dbus util-linux iproute2
  gnuradio gr-osmosdr
  dpkg-dev debhelper file lintian man-db appstream
  cubicsdr gqrx-sdr rtl-433 welle.io pulseaudio
  xvfb xauth xdotool x11-utils imagemagick
)

# apt runs only when a package is missing. The status is read whole rather
# than piped into grep -q: grep leaving early can make dpkg-query fail on a
# closed pipe, and under pipefail that would count an installed package missing.
need_install=0
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) || status=""
  [ "$status" = "install ok installed" ] || need_install=1
done

if [ "$need_install" = 1 ]; then
  foreign=$(dpkg --print-foreign-architectures)
  if ! grep -qx i386 <<<"$foreign"; then
    dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${packages[@]}"
fi

# The wine prefix must be created after wine32 is installed, or it cannot run
# 32-bit programs.
# The test presets point wine at this same prefix.
export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
export WINEPREFIX="$HOME/.wine-tavik"
export WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/.tavik-ready" ]; then
  rm -rf "$WINEPREFIX"
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
  touch "$WINEPREFIX/.tavik-ready"
fi
