#!/usr/bin/env bash
# lintian's verdict on every package that deb_build made (build_deb.sh),
# pedantic tags and all (the tags of
# experimental checks included): an error or a warning fails. An override
# that a package carries must give its reason, in a comment line before it.
# The environment comes from linux/CMakeLists.txt.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
cd "$WORK_DIR"
arch=$(dpkg --print-architecture)

failed=""
mkdir root
for package in $PACKAGES; do
  deb=$DEB_DIR/${package}_${VERSION}_$arch.deb
  [ -f "$deb" ] || fail "dpkg-buildpackage made no $deb"
  echo "--- lintian $deb"
  status=0
  "$LINTIAN" -E --pedantic --display-level ">=pedantic" --show-overrides "$deb" >"$package.lintian" 2>&1 ||
    status=$?
  cat "$package.lintian"
  # 0: nothing at the level that fails, 1: something; more: lintian itself failed.
  [ "$status" -le 1 ] || fail "lintian failed on $deb (exit status $status)"
  if grep -Eq "^[EW]: " "$package.lintian"; then failed+=" $package"; fi

  dpkg-deb -x "$deb" "root/$package"
  overrides=root/$package/usr/share/lintian/overrides/$package
  if [ -e "$overrides" ]; then
    awk -v file="$overrides" '
      /^#/ { reason = 1; next }
      /^[ \t]*$/ { reason = 0; next }
      !reason { print file ": no reason given for: " $0; bad = 1 }
      { reason = 0 }
      END { exit bad }' "$overrides" || failed+=" $package(overrides)"
  fi
done
[ -z "$failed" ] || fail "lintian errors or warnings in:$failed"
echo "lintian: no errors or warnings in" $PACKAGES
