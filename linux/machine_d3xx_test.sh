#!/usr/bin/env bash
# install_test.sh as it runs on a machine where a libftd3xx.so is installed
# (a contributor's, with a real receiver): in a mount namespace of its own,
# the loader's cache also lists a folder holding a copy of the build's
# emulator under the vendor's name. Nothing changes outside the namespace.
# The environment is install_test.sh's, from linux/CMakeLists.txt, with
# UNSHARE and LDCONFIG. Exits 77 (skipped) where no such namespace can be made.
set -euo pipefail

if ! "$UNSHARE" --user --map-root-user --mount true 2>/dev/null; then
  echo "SKIPPED: this machine does not let a user make a mount namespace"
  exit 77
fi
machine=$WORK_DIR-machine
rm -rf "$machine"
mkdir -p "$machine/lib"
cp "$EMULATOR_DIR/$EMULATOR_FILE" "$machine/lib/libftd3xx.so"
printf '%s\ninclude /etc/ld.so.conf\n' "$machine/lib" >"$machine/ld.so.conf"
"$LDCONFIG" -X -C "$machine/ld.so.cache" -f "$machine/ld.so.conf"
# shellcheck disable=SC2016 # expanded by the inner shell
exec "$UNSHARE" --user --map-root-user --mount -- sh -c \
  'mount --bind "$1" /etc/ld.so.cache && exec bash "$2"' sh "$machine/ld.so.cache" \
  "$(dirname "$0")/install_test.sh"
