#!/usr/bin/env bash
# The .deb as a user installs it, unpacked into a scratch root (nothing is
# installed on the machine): its files and dependencies, then tavik-rx, the
# SoapySDR module and two programs built against the installed header and
# library (one through pkg-config, one through the CMake package), all run
# from the root. The build's emulated bridge stands in for FTDI's libftd3xx
# on the library path. The environment comes from linux/CMakeLists.txt.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }
# Whether a command's output holds a pattern. Not `command | grep -q`: grep
# stops reading at the first match, and pipefail then counts the writer's
# broken pipe as a failure.
has() {
  local pattern=$1 text
  shift
  text=$("$@") || return 1
  grep -Eq -- "$pattern" <<<"$text"
}

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
cd "$WORK_DIR"

step "cpack -G DEB"
"$CPACK" -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$WORK_DIR/package" >cpack.log 2>&1 ||
  { cat cpack.log; fail "cpack failed"; }
debs=(package/tavik_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one tavik_*.deb, found: ${debs[*]}"
deb=${debs[0]}
dpkg-deb -c "$deb"

step "control fields"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# The package names alone, one a line.
names=$(echo "$depends" | tr ',|' '\n\n' | sed -e 's/^ *//' -e 's/[ (].*//')
for dep in libc6 libstdc++6 libsoapysdr0.8; do
  grep -qxF "$dep" <<<"$names" || fail "Depends lacks $dep"
done
[[ $depends =~ d3xx|ftd3xx ]] && fail "Depends names the D3XX library"
has "libftd3xx" dpkg-deb -f "$deb" Description || fail "the description does not say libftd3xx is needed"

step "files"
root=$WORK_DIR/root
dpkg -x "$deb" "$root"
lib=$root/usr/$LIB_DIR
for f in "$lib/$TAVIK_SONAME" "$lib/libtavik.so" "$root/usr/include/tavik/tavik.h" "$lib/$PLUGIN_FILE" \
         "$root/usr/bin/tavik-rx" "$lib/pkgconfig/tavik.pc" "$lib/cmake/tavik/tavikConfig.cmake" \
         "$lib/cmake/tavik/tavikConfigVersion.cmake" "$root/usr/$SOAPY_MODULE_DIR/$SOAPY_MODULE_FILE" \
         "$root/usr/$UDEV_RULES_DIR/70-tavik.rules"; do
  [ -e "$f" ] || fail "not in the package: ${f#"$root"}"
done
[ "$(readlink -f "$lib/libtavik.so")" = "$(readlink -f "$lib/$TAVIK_SONAME")" ] ||
  fail "libtavik.so does not lead to $TAVIK_SONAME"
has "Library soname: \[$TAVIK_SONAME\]" readelf -d "$lib/$TAVIK_SONAME" || fail "libtavik's soname is not $TAVIK_SONAME"
if has "/$EMULATOR_FILE\$" dpkg-deb -c "$deb"; then fail "the emulated bridge $EMULATOR_FILE is in the package"; fi
# Nothing installed may lead back into the build tree.
for f in "$lib/$TAVIK_SONAME" "$lib/$PLUGIN_FILE" "$root/usr/bin/tavik-rx" "$root/usr/$SOAPY_MODULE_DIR/$SOAPY_MODULE_FILE"; do
  if has "RPATH|RUNPATH" readelf -d "$f"; then fail "${f#"$root"} has a run path"; fi
done

step "udev rule"
rule=$root/usr/$UDEV_RULES_DIR/70-tavik.rules
cat "$rule"
for product in 601e 601f; do
  grep -Eq "^SUBSYSTEM==\"usb\", .*ATTR\{idVendor\}==\"0403\", ATTR\{idProduct\}==\"$product\", MODE=\"0660\", GROUP=\"plugdev\"\$" "$rule" ||
    fail "no rule for 0403:$product with MODE 0660 and GROUP plugdev"
done

export LD_LIBRARY_PATH=$lib:$EMULATOR_DIR
export TAVIK_SIM_PACING=unthrottled

step "pkg-config"
export PKG_CONFIG_PATH=$lib/pkgconfig
libs=$(pkg-config --libs tavik)
echo "libs: $libs"
[[ " $libs " =~ \ -ltavik\  ]] || fail "pkg-config --libs tavik lacks -ltavik"
[ "$(readlink -f "$(pkg-config --variable=includedir tavik)")" = "$root/usr/include" ] ||
  fail "pkg-config's includedir is not the root's include directory"
[ "$(pkg-config --modversion tavik)" = "$(dpkg-deb -f "$deb" Version)" ] || fail "pkg-config's version is not the package's"
# shellcheck disable=SC2046 # the flags are words
"$CC" -o consumer-pc "$CONSUMER_DIR/consumer.c" $(pkg-config --cflags --libs tavik)
./consumer-pc | tee consumer-pc.out
grep -q "^consumer: receiver tavik_441_7, serial [0-9a-f]\+\$" consumer-pc.out || fail "the pkg-config consumer did not open the receiver"
has "libtavik.so.* => $lib/" ldd ./consumer-pc || fail "the pkg-config consumer does not load the root's libtavik"

step "CMake package"
"$CMAKE" -S "$CONSUMER_DIR" -B consumer-cmake -G Ninja -DCMAKE_C_COMPILER="$CC" -DCMAKE_PREFIX_PATH="$root/usr" \
  >consumer-cmake.log 2>&1 || { cat consumer-cmake.log; fail "configuring against the CMake package failed"; }
"$CMAKE" --build consumer-cmake >>consumer-cmake.log 2>&1 || { cat consumer-cmake.log; fail "building against the CMake package failed"; }
./consumer-cmake/consumer | tee consumer-cmake.out
grep -q "^consumer: receiver tavik_441_7, serial " consumer-cmake.out || fail "the CMake consumer did not open the receiver"

step "tavik-rx --info"
"$root/usr/bin/tavik-rx" --info | tee info.out
grep -Eq "^device: +tavik_441_7\$" info.out || fail "the installed tavik-rx did not find the installed plug-in and the receiver"

step "SoapySDR"
export SOAPY_SDR_PLUGIN_PATH=$root/usr/$SOAPY_MODULE_DIR
"$SOAPY_SDR_UTIL" --info >soapy-info.out 2>&1 || { cat soapy-info.out; fail "SoapySDRUtil --info failed"; }
grep -q "Module found: $SOAPY_SDR_PLUGIN_PATH/$SOAPY_MODULE_FILE" soapy-info.out ||
  { cat soapy-info.out; fail "SoapySDR does not find the installed module"; }
# The module carries its own copy of the library (whose console goes to
# SoapySDR's logger), so it loads no libtavik.
if has "libtavik\.so" ldd "$SOAPY_SDR_PLUGIN_PATH/$SOAPY_MODULE_FILE"; then
  fail "the installed module loads a libtavik instead of its own copy"
fi
"$SOAPY_SDR_UTIL" --probe=driver=tavik 2>&1 | tee probe.out
grep -q "hardware=tavik_441_7" probe.out || fail "SoapySDRUtil --probe=driver=tavik did not reach the receiver"
grep -q "Channels: 1 Rx, 0 Tx" probe.out || fail "the probe shows no receive channel"

echo "install_deb: the package installs and works from $root"
