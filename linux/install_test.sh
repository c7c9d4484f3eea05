#!/usr/bin/env bash
# The packages that deb_build made (build_deb.sh), as a user installs them,
# in scratch roots (nothing is installed on the machine): which package
# holds what, their control fields and control files, the udev rule and the
# AppStream metainfo, then, unpacked, tavik-rx with its plug-in and manual
# page, the SoapySDR module and two programs built against the installed
# header and library (through pkg-config and through the CMake package), all
# run from the root; then dpkg's install, remove, reinstall and purge; last,
# a `cmake --install` to a prefix of its own. The build's emulated bridge
# stands in for FTDI's libftd3xx on the library path. The environment comes
# from linux/CMakeLists.txt.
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

step "the packages"
arch=$(dpkg --print-architecture)
read -r -a all_packages <<<"$PACKAGES"
made=$(cd "$DEB_DIR" && ls -- *.deb)
expected=$(for p in "${all_packages[@]}"; do echo "${p}_${VERSION}_$arch.deb"; done | sort)
[ "$made" = "$expected" ] || fail "dpkg-buildpackage made
$made
instead of
$expected"
deb() { echo "$DEB_DIR/${1}_${VERSION}_$arch.deb"; }
runtime=${all_packages[0]} dev=${all_packages[1]} tools=${all_packages[2]} soapy=${all_packages[3]}
emulator=${all_packages[4]}
# The driver's packages; the emulator's is installed only by dpkg's step.
packages=("$runtime" "$dev" "$tools" "$soapy")

step "control fields"
# package  section  Multi-Arch (as dpkg reports it: "no" when there is none,
# as for a package whose program loads a plug-in of its own architecture)
# dependencies it must have (names;
# "=" a package of this source at exactly this version)
fields="$runtime  libs      same  libc6 libstdc++6
$dev      libdevel  same  =$runtime
$tools    comm      no    =$runtime libc6 libstdc++6 libfftw3-single3
$soapy    hamradio  same  =$runtime libc6 libstdc++6 libsoapysdr0.8
$emulator hamradio  no    libc6 libstdc++6"
while read -r package section multiarch wanted; do
  d=$(deb "$package")
  dpkg-deb -f "$d" Package Version Section Priority Multi-Arch Maintainer Depends
  [ "$(dpkg-deb -f "$d" Section)" = "$section" ] || fail "$package: section is not $section"
  [ "$(dpkg-deb -f "$d" Priority)" = optional ] || fail "$package: priority is not optional"
  [ "$(dpkg-deb -f "$d" Multi-Arch)" = "$multiarch" ] || fail "$package: Multi-Arch is not $multiarch"
  # dpkg leaves the field out for the package named as its source.
  [ "$(dpkg-deb -f "$d" Source)" = "$([ "$package" = tavik ] || echo tavik)" ] || fail "$package: its source is not tavik"
  [ "$(dpkg-deb -f "$d" Version)" = "$VERSION" ] || fail "$package: its version is not $VERSION"
  if has "localhost" dpkg-deb -f "$d" Maintainer; then fail "$package: the maintainer is on localhost"; fi
  depends=$(dpkg-deb -f "$d" Depends)
  names=$(tr ',|' '\n\n' <<<"$depends" | sed -e 's/^ *//' -e 's/[ (].*//')
  for dep in $wanted; do
    if [ "${dep#=}" != "$dep" ]; then
      grep -Eq "(^|, )${dep#=} \(= $VERSION\)(,|$)" <<<"$depends" || fail "$package: Depends lacks ${dep#=} (= $VERSION)"
    else
      grep -qxF "$dep" <<<"$names" || fail "$package: Depends lacks $dep"
    fi
  done
  [[ $depends =~ d3xx|ftd3xx ]] && fail "$package: Depends names the D3XX library"
  has "libftd3xx" dpkg-deb -f "$d" Description || [ "$package" = "$dev" ] ||
    fail "$package: the description does not say that libftd3xx is needed"
done <<<"$fields"

step "control files"
mkdir control
for package in "${packages[@]}"; do
  dpkg-deb -e "$(deb "$package")" "control/$package"
  ls "control/$package"
  for script in preinst postinst prerm postrm; do
    [ ! -e "control/$package/$script" ] || fail "$package has a $script script"
  done
done
[ "$(cat "control/$runtime/shlibs")" = "libtavik 0 $runtime (>= $VERSION)" ] ||
  fail "$runtime's shlibs: $(cat "control/$runtime/shlibs")"
# The symbols file names exactly what the library exports.
exported=$(dpkg-deb --fsys-tarfile "$(deb "$runtime")" | tar -xO "./usr/$LIB_DIR/$TAVIK_LIBRARY_FILE" >libtavik.so &&
           nm -D --defined-only libtavik.so | awk '$2 == "T" { print $3 }')
[ "$(cat "control/$runtime/symbols")" = "$TAVIK_SONAME $runtime #MINVER#
* Build-Depends-Package: $dev
$(for symbol in $exported; do echo " $symbol@Base 0.1.0"; done)" ] ||
  fail "$runtime's symbols file does not list what the library exports ($exported): $(cat "control/$runtime/symbols")"
[ "$(grep -v '^#' "control/$runtime/triggers")" = "activate-noawait ldconfig" ] ||
  fail "$runtime's triggers: $(cat "control/$runtime/triggers")"
for package in "$dev" "$tools" "$soapy"; do
  [ ! -e "control/$package/shlibs" ] || fail "$package has a shlibs file"
  [ ! -e "control/$package/triggers" ] || fail "$package has a triggers file"
  [ ! -e "control/$package/symbols" ] || fail "$package has a symbols file"
done

step "files"
root=$WORK_DIR/root
for package in "${all_packages[@]}"; do
  dpkg-deb -c "$(deb "$package")" | awk '{ print $6 }' | sed -e 's|^\./|/|' -e '/\/$/d' |
    sed "s|^|$package |" >>files.txt
done
cat files.txt
lib=/usr/$LIB_DIR
# package  the files it must hold
# (dh_installudev puts the rule where this release's udev has its own:
# /lib/udev/rules.d before /usr is merged for good, /usr/lib/udev after.)
udev_rule=$(grep -Ex "$runtime (/usr)?/lib/udev/rules\.d/$UDEV_RULE" files.txt | cut -d' ' -f2) ||
  fail "$runtime does not hold the udev rule $UDEV_RULE"
wanted="$runtime $lib/$TAVIK_LIBRARY_FILE $lib/$TAVIK_SONAME $udev_rule /usr/share/metainfo/$METAINFO
$dev /usr/include/tavik/tavik.h $lib/libtavik.so $lib/pkgconfig/tavik.pc $lib/cmake/tavik/tavikConfig.cmake $lib/cmake/tavik/tavikConfigVersion.cmake
$tools /usr/bin/tavik-rx /usr/$PLUGIN_DIR/$PLUGIN_FILE /usr/share/man/man1/tavik-rx.1.gz
$soapy /usr/$SOAPY_MODULE_DIR/$SOAPY_MODULE_FILE
$emulator /usr/bin/tavik-emulate $lib/tavik-emulator/$EMULATOR_FILE /usr/share/man/man1/tavik-emulate.1.gz"
while read -r package paths; do
  for f in $paths /usr/share/doc/$package/copyright /usr/share/doc/$package/changelog.gz; do
    grep -qxF "$package $f" files.txt || fail "$package does not hold $f"
  done
done <<<"$wanted"
# dpkg refuses a file that two packages hold.
twice=$(awk '{ print $2 }' files.txt | sort | uniq -d)
[ -z "$twice" ] || fail "in more than one package: $twice"
if grep -v "^$emulator " files.txt | grep -q "/$EMULATOR_FILE\$"; then
  fail "the emulated bridge $EMULATOR_FILE is in a package of the driver"
fi
for package in "${packages[@]}"; do dpkg-deb -x "$(deb "$package")" "$root"; done
[ "$(readlink -f "$root$lib/libtavik.so")" = "$(readlink -f "$root$lib/$TAVIK_SONAME")" ] ||
  fail "libtavik.so does not lead to $TAVIK_SONAME"
has "Library soname: \[$TAVIK_SONAME\]" readelf -d "$root$lib/$TAVIK_SONAME" || fail "libtavik's soname is not $TAVIK_SONAME"
# Nothing installed may lead back into the build tree.
for f in "$lib/$TAVIK_SONAME" "/usr/$PLUGIN_DIR/$PLUGIN_FILE" /usr/bin/tavik-rx "/usr/$SOAPY_MODULE_DIR/$SOAPY_MODULE_FILE"; do
  if has "RPATH|RUNPATH" readelf -d "$root$f"; then fail "$f has a run path"; fi
  has "BIND_NOW" readelf -d "$root$f" || fail "$f is not linked with -z now"
done

step "copyright and changelog"
for package in "${packages[@]}"; do
  doc=$root/usr/share/doc/$package
  head -1 "$doc/copyright" | grep -qxF "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
    fail "$package's copyright is not in the machine-readable format"
  grep -qxF "License: Expat" "$doc/copyright" || fail "$package's copyright lacks the Expat licence"
  grep -qF "Permission is hereby granted, free of charge" "$doc/copyright" || fail "$package's copyright lacks the MIT text"
  gzip -t "$doc/changelog.gz" || fail "$package's changelog.gz is not gzip"
  # gzip -n: no name in the header (its flags byte, the fourth, is 0).
  [ "$(od -An -tu1 -j3 -N1 "$doc/changelog.gz" | tr -d ' ')" = 0 ] || fail "$package's changelog.gz keeps a name or time"
  first=$(zcat "$doc/changelog.gz" | head -1)
  # The version CMake carries, for a distribution: not left UNRELEASED.
  [[ $first == "tavik ($VERSION) "* && $first != *UNRELEASED* ]] || fail "$package's changelog begins: $first"
done
tools_copyright=$root/usr/share/doc/$tools/copyright
for text in "links FFTW" "License: GPL-2+" "/usr/share/common-licenses/GPL-2"; do
  grep -qF "$text" "$tools_copyright" || fail "$tools's copyright does not say: $text"
done
if grep -qF "GPL" "$root/usr/share/doc/$runtime/copyright"; then fail "$runtime's copyright names the GPL"; fi

step "udev rule and AppStream metainfo"
rule=$root$udev_rule
cat "$rule"
for product in 601e 601f; do
  grep -Eq "^SUBSYSTEM==\"usb\", .*ATTR\{idVendor\}==\"0403\", ATTR\{idProduct\}==\"$product\", ENV\{ID_SOFTWARE_RADIO\}=\"1\", MODE=\"0660\", GROUP=\"plugdev\"\$" "$rule" ||
    fail "no rule for 0403:$product that marks it a radio with MODE 0660 and GROUP plugdev"
done
# systemd's 70-uaccess.rules gives the seat's user access to radios; the mark
# must come before it.
[[ $UDEV_RULE < 70-uaccess.rules ]] || fail "$UDEV_RULE does not sort before 70-uaccess.rules"
# The metainfo offers the package for exactly the devices the rule matches.
metainfo=$root/usr/share/metainfo/$METAINFO
cat "$metainfo"
ruled=$(grep -o 'idVendor}=="[0-9a-f]*", ATTR{idProduct}=="[0-9a-f]*"' "$rule" |
        sed 's/idVendor}=="\(.*\)", ATTR{idProduct}=="\(.*\)"/usb:v\1p\2d*/' | tr 'a-f' 'A-F' | sort)
offered=$(grep -o '<modalias>[^<]*</modalias>' "$metainfo" | sed 's/<[^>]*>//g' | tr 'a-f' 'A-F' | sort)
if [ -z "$ruled" ] || [ "$offered" != "$ruled" ]; then
  fail "the metainfo's modaliases
$offered
are not the udev rule's devices
$ruled"
fi
grep -qF "<id>${METAINFO%.metainfo.xml}</id>" "$metainfo" || fail "$METAINFO is not named for its id"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli finds $METAINFO invalid"
fi

step "without FTDI's D3XX library"
# Nothing links libftd3xx: the library opens it by name when a receiver is
# first listed or opened. Here the loader finds none: everything loads, finds
# nothing and says what to install; SoapySDR programs start without a word
# from the module. A machine may hold a libftd3xx.so of its own (a
# contributor's with a real receiver), so the programs run with a loader
# audit that hides every libftd3xx it would find by searching, and with the
# build's emulator on the library path, which the audit must hide as well.
for f in "$root$lib/$TAVIK_SONAME" "$root/usr/$PLUGIN_DIR/$PLUGIN_FILE" "$root/usr/bin/tavik-rx" \
         "$root/usr/$SOAPY_MODULE_DIR/$SOAPY_MODULE_FILE"; do
  if has "NEEDED.*ftd3xx" readelf -d "$f"; then fail "${f#"$root"} links the D3XX library"; fi
done
cat >no-d3xx.c <<'EOF_AUDIT'
#define _GNU_SOURCE
#include <link.h>
#include <string.h>
unsigned int la_version(unsigned int version) { return version < LAV_CURRENT ? version : LAV_CURRENT; }
/* Each place a library is looked for by name: none of them holds libftd3xx. */
char* la_objsearch(const char* name, uintptr_t* cookie, unsigned int flag) {
  const char* file = strrchr(name, '/');
  (void)cookie;
  if (flag == LA_SER_ORIG) return (char*)name;
  return strncmp(file != NULL ? file + 1 : name, "libftd3xx", 9) == 0 ? NULL : (char*)name;
}
EOF_AUDIT
cat >d3xx-probe.c <<'EOF_PROBE'
#include <dlfcn.h>
int main(void) { return !dlopen("libftd3xx.so", RTLD_NOW | RTLD_LOCAL); }
EOF_PROBE
# The probe exits 0 when it loads a libftd3xx.so.
isolated=
if ! "$CC" -shared -fPIC -o no-d3xx.so no-d3xx.c 2>no-d3xx.log ||
   ! "$CC" -o d3xx-probe d3xx-probe.c -ldl 2>>no-d3xx.log; then
  isolated="no loader audit could be built: $(head -n 3 no-d3xx.log)"
elif ! LD_LIBRARY_PATH=$EMULATOR_DIR ./d3xx-probe; then
  isolated="the check's own libftd3xx, the build's emulator, does not load"
elif LD_AUDIT=$PWD/no-d3xx.so LD_LIBRARY_PATH=$EMULATOR_DIR ./d3xx-probe; then
  isolated="the loader here does not honour LD_AUDIT"
fi
if [ -n "$isolated" ]; then
  echo "SKIPPED: the step without FTDI's D3XX library: it cannot be kept from this machine's libftd3xx ($isolated)"
else
(
  export LD_LIBRARY_PATH=$root$lib PKG_CONFIG_PATH=$root$lib/pkgconfig
  # shellcheck disable=SC2046 # the flags are words
  "$CC" -o consumer-bare "$CONSUMER_DIR/consumer.c" $(pkg-config --define-variable=prefix="$root/usr" \
    --cflags --libs tavik) || fail "a program does not build against the packages without libftd3xx"
  export LD_LIBRARY_PATH=$root$lib:$EMULATOR_DIR LD_AUDIT=$PWD/no-d3xx.so
  d3xx_url="https://ftdichip.com/drivers/d3xx-drivers/"
  if ./consumer-bare >bare.out 2>&1; then cat bare.out; fail "the consumer opened a receiver without libftd3xx"; fi
  cat bare.out
  grep -q "cannot load FTDI's D3XX library libftd3xx.so.*install it from $d3xx_url" bare.out ||
    fail "opening without libftd3xx does not say which library to install and where from"
  rc=0
  "$root/usr/bin/tavik-rx" --info >bare-info.out 2>&1 || rc=$?
  cat bare-info.out
  [ "$rc" = 4 ] || fail "tavik-rx --info without libftd3xx exited $rc, not 4 (no receiver)"
  grep -q "^tavik-rx: error: .*libftd3xx.so is not installed.*$d3xx_url" bare-info.out ||
    fail "tavik-rx --info does not say what to install"
  export SOAPY_SDR_PLUGIN_PATH=$root/usr/$SOAPY_MODULE_DIR
  "$SOAPY_SDR_UTIL" --info >bare-soapy.out 2>&1 || { cat bare-soapy.out; fail "SoapySDRUtil --info failed"; }
  grep -Eq "/$SOAPY_MODULE_FILE +\($VERSION\)" bare-soapy.out ||
    { cat bare-soapy.out; fail "SoapySDRUtil --info does not show the module with its version"; }
  if grep -E "\[(ERROR|WARNING)\]|D3XX|ftd3xx" bare-soapy.out; then
    fail "loading the module without libftd3xx is not silent"
  fi
  # A find says why it finds nothing, in one line.
  "$SOAPY_SDR_UTIL" --find=driver=tavik >bare-find.out 2>&1 || true
  grep -q "No devices found" bare-find.out || { cat bare-find.out; fail "SoapySDRUtil --find found something"; }
  [ "$(grep -c "D3XX" bare-find.out)" = 1 ] &&
    grep -q "\[WARNING\] tavik: no receiver can be found: .*libftd3xx.so is not installed.*$d3xx_url" bare-find.out ||
    { cat bare-find.out; fail "SoapySDRUtil --find does not say, once, why it finds nothing"; }
)
fi

export LD_LIBRARY_PATH=$root$lib:$EMULATOR_DIR
export TAVIK_SIM_PACING=unthrottled

step "pkg-config"
export PKG_CONFIG_PATH=$root$lib/pkgconfig
cat "$root$lib/pkgconfig/tavik.pc"
# What pkg-config prints, its words one space apart (pkgconf ends with one).
pc() {
  local out
  out=$(pkg-config "$@") || return 1
  # shellcheck disable=SC2086 # split into words and joined again
  echo $out
}
# As installed in /usr, the directories are the system's own, which
# pkg-config leaves out.
[ "$(pc --cflags tavik)" = "" ] || fail "pkg-config --cflags tavik: '$(pc --cflags tavik)', not empty"
[ "$(pc --libs tavik)" = "-ltavik" ] || fail "pkg-config --libs tavik: '$(pc --libs tavik)', not -ltavik"
[ "$(pc --modversion tavik)" = "$VERSION" ] || fail "pkg-config's version is not the package's"
# The unpacked root, by its prefix.
moved=(--define-variable=prefix="$root/usr")
[ "$(pc "${moved[@]}" --cflags --libs tavik)" = "-I$root/usr/include -L$root$lib -ltavik" ] ||
  fail "pkg-config with the root's prefix: $(pc "${moved[@]}" --cflags --libs tavik)"
# shellcheck disable=SC2046 # the flags are words
"$CC" -o consumer-pc "$CONSUMER_DIR/consumer.c" $(pkg-config "${moved[@]}" --cflags --libs tavik)
./consumer-pc | tee consumer-pc.out
grep -q "^consumer: receiver tavik_441_7, serial [0-9a-f]\+\$" consumer-pc.out || fail "the pkg-config consumer did not open the receiver"
has "libtavik.so.* => $root$lib/" ldd ./consumer-pc || fail "the pkg-config consumer does not load the root's libtavik"

step "CMake package"
"$CMAKE" -S "$CONSUMER_DIR" -B consumer-cmake -G Ninja -DCMAKE_C_COMPILER="$CC" -DCMAKE_PREFIX_PATH="$root/usr" \
  >consumer-cmake.log 2>&1 || { cat consumer-cmake.log; fail "configuring against the CMake package failed"; }
"$CMAKE" --build consumer-cmake >>consumer-cmake.log 2>&1 || { cat consumer-cmake.log; fail "building against the CMake package failed"; }
./consumer-cmake/consumer | tee consumer-cmake.out
grep -q "^consumer: receiver tavik_441_7, serial " consumer-cmake.out || fail "the CMake consumer did not open the receiver"

step "tavik-rx --info"
# The plug-in lies only in its private directory, so that is where tavik-rx found it.
[ "$(grep -c "/$PLUGIN_FILE\$" files.txt)" = 1 ] || fail "more than one $PLUGIN_FILE in the packages"
has "libtavik.so.* => $root$lib/" ldd "$root/usr/$PLUGIN_DIR/$PLUGIN_FILE" || fail "the plug-in does not load the root's libtavik"
"$root/usr/bin/tavik-rx" --info | tee info.out
grep -Eq "^device: +tavik_441_7\$" info.out || fail "the installed tavik-rx did not find the installed plug-in and the receiver"
# --version names the package's copyright file, where the root holds it.
licence=$("$root/usr/bin/tavik-rx" --version | sed -n 's/^licence: .*, see //p')
[ "$licence" = "$root/usr/share/doc/$TOOLS_PACKAGE/copyright" ] && [ -f "$licence" ] ||
  fail "tavik-rx --version names $licence, not the installed copyright file"

step "the emulator beside FTDI's library"
# With FTDI's library installed where the loader looks (here a stand-in: a
# build of the emulator that does not say it is one, in the root's library
# directory, which is first on the library path) and the emulator's package
# too, every program uses FTDI's; tavik-emulate runs one on the emulator, and
# what it reports says so.
if grep -q "^$emulator $lib/[^/]*ftd3xx" files.txt; then fail "$emulator puts a D3XX library where the loader looks"; fi
dpkg-deb -x "$(deb "$emulator")" "$root"
cp "$FTDI_STAND_IN" "$root$lib/libftd3xx.so"
(
  export LD_LIBRARY_PATH=$root$lib
  "$root/usr/bin/tavik-rx" --info | tee ftdi-info.out
  grep -Eq "^d3xx: +driver [0-9.]+, library [0-9.]+\$" ftdi-info.out ||
    fail "tavik-rx --info does not use FTDI's library, or does not show its versions"
  "$root/usr/bin/tavik-emulate" "$root/usr/bin/tavik-rx" --info | tee emulated-info.out
  grep -Eq "^device: +tavik_441_7\$" emulated-info.out || fail "tavik-emulate tavik-rx --info found no receiver"
  grep -Eq "^d3xx: +driver [0-9.]+, library [0-9.]+ \(emulated" emulated-info.out ||
    fail "tavik-emulate tavik-rx --info does not say that the bridge is emulated"
  export SOAPY_SDR_PLUGIN_PATH=$root/usr/$SOAPY_MODULE_DIR
  "$root/usr/bin/tavik-emulate" "$SOAPY_SDR_UTIL" --probe=driver=tavik >emulated-probe.out 2>&1 || true
  grep -q "d3xx_library_version=[0-9.]* (emulated)" emulated-probe.out ||
    { cat emulated-probe.out; fail "the SoapySDR probe under tavik-emulate does not say that the bridge is emulated"; }
  rc=0
  "$root/usr/bin/tavik-emulate" >emulate-usage.out 2>&1 || rc=$?
  [ "$rc" = 2 ] && grep -q "^usage: tavik-emulate PROGRAM" emulate-usage.out ||
    fail "tavik-emulate without a program exited $rc: $(cat emulate-usage.out)"
)
rm "$root$lib/libftd3xx.so"
page=$root/usr/share/man/man1/tavik-emulate.1.gz
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "tavik-emulate's manual page has warnings: $warnings"

step "manual page"
page=$root/usr/share/man/man1/tavik-rx.1.gz
[ "$(od -An -tu1 -j3 -N1 "$page" | tr -d ' ')" = 0 ] || fail "tavik-rx.1.gz keeps a name or time"
# lintian's check: groff's warnings, as man reports them.
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page has warnings: $warnings"
MANWIDTH=80 man -l "$page" >man.txt 2>&1 || { cat man.txt; fail "man -l did not render tavik-rx.1.gz"; }
head -20 man.txt
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES "SEE ALSO"; do
  grep -qx "$section" man.txt || fail "the manual page has no $section"
done
# Every option that --help lists, and --version, is described.
"$root/usr/bin/tavik-rx" --help >help.txt
options=$( (grep -Eo -- '(^|[ [,])--?[a-z][a-z-]*' help.txt | sed 's/^[ [,]//'; echo --version) | sort -u)
for option in $options; do
  grep -Eq -- "^ +(-[a-z], )?$option([ ,[]|\$)" man.txt || fail "the manual page does not describe $option"
done
for code in 0 1 2 3 4 5 6 7 8 9; do
  grep -Eq "^ +$code +[A-Z]" man.txt || fail "the manual page does not explain exit code $code"
done
grep -qF "/usr/lib/<triplet>/tavik/$PLUGIN_FILE" man.txt || fail "the manual page does not name the plug-in's directory"

step "SoapySDR"
export SOAPY_SDR_PLUGIN_PATH=$root/usr/$SOAPY_MODULE_DIR
"$SOAPY_SDR_UTIL" --info >soapy-info.out 2>&1 || { cat soapy-info.out; fail "SoapySDRUtil --info failed"; }
grep -q "Module found: $SOAPY_SDR_PLUGIN_PATH/$SOAPY_MODULE_FILE" soapy-info.out ||
  { cat soapy-info.out; fail "SoapySDR does not find the installed module"; }
# The module is a client of the installed libtavik, not of a copy of its own.
has "NEEDED.*\[$TAVIK_SONAME\]" readelf -d "$SOAPY_SDR_PLUGIN_PATH/$SOAPY_MODULE_FILE" ||
  fail "the installed module does not link $TAVIK_SONAME"
has "$TAVIK_SONAME => $root$lib/$TAVIK_SONAME" ldd "$SOAPY_SDR_PLUGIN_PATH/$SOAPY_MODULE_FILE" ||
  fail "the installed module does not load the root's $TAVIK_SONAME"
"$SOAPY_SDR_UTIL" --probe=driver=tavik 2>&1 | tee probe.out
grep -q "hardware=tavik_441_7" probe.out || fail "SoapySDRUtil --probe=driver=tavik did not reach the receiver"
grep -q "Channels: 1 Rx, 0 Tx" probe.out || fail "the probe shows no receive channel"
unset SOAPY_SDR_PLUGIN_PATH

step "dpkg: install, use, remove, reinstall, purge"
# dpkg itself, on a root of its own with an empty database, so that what it
# keeps of each package is seen: the five install (their dependencies from
# outside this source are the machine's, which dpkg cannot see there), run,
# and leave nothing behind when removed and when purged.
droot=$WORK_DIR/dpkg-root
mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates" "$droot/var/lib/dpkg/triggers"
touch "$droot/var/lib/dpkg/status" "$droot/var/lib/dpkg/available"
dpkg_root() { dpkg --root="$droot" --log=/dev/null --force-not-root "$@"; }
debs=()
for package in "${all_packages[@]}"; do debs+=("$(deb "$package")"); done
# Everything outside dpkg's own database.
left() { find "$droot" -mindepth 1 -path "$droot/var" -prune -o -print; }
for round in install reinstall; do
  dpkg_root --force-depends -i "${debs[@]}" >dpkg-install.log 2>&1 || { cat dpkg-install.log; fail "dpkg -i failed"; }
  for package in "${all_packages[@]}"; do
    [ "$(dpkg-query --admindir="$droot/var/lib/dpkg" -W -f='${Status}' "$package")" = "install ok installed" ] ||
      fail "$package is not installed after dpkg's $round"
    while read -r f; do
      [ -e "$droot$f" ] || fail "$package's $f is not there after dpkg's $round"
    done < <(dpkg-query --admindir="$droot/var/lib/dpkg" -L "$package")
  done
  # The programs as installed, on the emulator's package for a bridge.
  LD_LIBRARY_PATH=$droot$lib "$droot/usr/bin/tavik-emulate" "$droot/usr/bin/tavik-rx" --info >dpkg-info.out 2>&1 || { cat dpkg-info.out; fail "tavik-rx --info failed after dpkg's $round"; }
  grep -Eq "^device: +tavik_441_7\$" dpkg-info.out || { cat dpkg-info.out; fail "tavik-rx after dpkg's $round did not find the receiver"; }
  if [ "$round" = install ]; then
    dpkg_root -r "${all_packages[@]}" >dpkg-remove.log 2>&1 || { cat dpkg-remove.log; fail "dpkg -r failed"; }
  else
    dpkg_root -P "${all_packages[@]}" >dpkg-remove.log 2>&1 || { cat dpkg-remove.log; fail "dpkg -P failed"; }
  fi
  [ -z "$(left)" ] || fail "left behind after dpkg's $round and removal: $(left)"
done
kept=$(dpkg-query --admindir="$droot/var/lib/dpkg" -W -f='${Package} ${Status}\n' 2>/dev/null | grep -v "not-installed\$" || true)
[ -z "$kept" ] || fail "dpkg still knows of: $kept"

step "cmake --install --prefix"
# The same layout under another prefix (as under /usr/local), with tavik.pc
# written for that prefix; the packages' documentation stays out.
prefix=$WORK_DIR/prefix
"$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" >install.log 2>&1 || { cat install.log; fail "cmake --install failed"; }
for f in "$LIB_DIR/$TAVIK_SONAME" "$PLUGIN_DIR/$PLUGIN_FILE" bin/tavik-rx share/man/man1/tavik-rx.1.gz \
         "$UDEV_RULES_DIR/$UDEV_RULE" "$LIB_DIR/pkgconfig/tavik.pc" "$SOAPY_MODULE_DIR/$SOAPY_MODULE_FILE"; do
  [ -e "$prefix/$f" ] || fail "cmake --install did not install $f"
done
[ ! -e "$prefix/share/doc" ] || fail "cmake --install installed the packages' documentation"
grep -qxF "$prefix/$LIB_DIR/pkgconfig/tavik.pc" "$BUILD_DIR/install_manifest.txt" || fail "tavik.pc is not in the install manifest"
[ "$(PKG_CONFIG_PATH=$prefix/$LIB_DIR/pkgconfig pc --cflags --libs tavik)" = "-I$prefix/include -L$prefix/$LIB_DIR -ltavik" ] ||
  fail "pkg-config under $prefix: $(PKG_CONFIG_PATH=$prefix/$LIB_DIR/pkgconfig pc --cflags --libs tavik)"
LD_LIBRARY_PATH=$prefix/$LIB_DIR:$EMULATOR_DIR "$prefix/bin/tavik-rx" --info | tee prefix-info.out
grep -Eq "^device: +tavik_441_7\$" prefix-info.out || fail "tavik-rx under $prefix did not find its plug-in and the receiver"
if [ "$EMULATOR_INSTALLED" = ON ]; then
  # The launcher finds the emulator from where it lies, under this prefix too.
  LD_LIBRARY_PATH=$prefix/$LIB_DIR "$prefix/bin/tavik-emulate" "$prefix/bin/tavik-rx" --info | tee prefix-emulated.out
  grep -Eq "^d3xx: .*\(emulated" prefix-emulated.out || fail "tavik-emulate under $prefix did not run tavik-rx on the emulator"
fi

echo "install_deb: the packages install and work from $root"
