#!/usr/bin/env bash
# The Debian packages as debian/ builds them: dpkg-buildpackage -us -uc -b,
# out of a copy of the source tree in a scratch directory (the build writes
# into the tree it is run from), within DEADLINE seconds. The .debs land in
# DEB_DIR, for install_test.sh and lintian_test.sh. The environment comes
# from linux/CMakeLists.txt.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$WORK_DIR" "$DEB_DIR"
src=$WORK_DIR/tavik-$VERSION
mkdir -p "$src" "$DEB_DIR"
# What git would commit (tracked and new files, not the ignored build
# trees); a tree without git is copied whole but for its build trees.
if git -C "$SOURCE_DIR" rev-parse --show-toplevel >/dev/null 2>&1 &&
   [ "$(git -C "$SOURCE_DIR" rev-parse --show-toplevel)" = "$(cd "$SOURCE_DIR" && pwd -P)" ]; then
  (cd "$SOURCE_DIR" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | tar -C "$src" -xf -
else
  tar -C "$SOURCE_DIR" --exclude=./build --exclude=./.git --exclude='./obj-*' -cf - . | tar -C "$src" -xf -
fi

cd "$src"
status=0
# No -dbgsym packages: the tests look at the five that a user installs.
DEB_BUILD_OPTIONS="noautodbgsym parallel=$JOBS" timeout "$DEADLINE" dpkg-buildpackage -us -uc -b >"$WORK_DIR/build.log" 2>&1 ||
  status=$?
[ "$status" = 0 ] || { tail -n 60 "$WORK_DIR/build.log"; fail "dpkg-buildpackage exited $status (124: not done in $DEADLINE s)"; }
mv "$WORK_DIR"/*.deb "$DEB_DIR"/
# The copy and its build tree go; build.log stays.
cd "$WORK_DIR"
rm -rf "$src"
ls "$DEB_DIR"
