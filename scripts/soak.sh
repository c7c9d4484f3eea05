#!/usr/bin/env bash
# Builds a preset's soak test and runs it for many cycles: the plug-in opened,
# started, worked from a second host thread, stopped and closed over and over
# against the emulated receiver, with faults injected at points a seeded
# generator picks.
#   scripts/soak.sh [preset] [cycles] [seed]
# preset: native (default), asan, tsan, win64 or win32; cycles: default 1000;
# seed: default a fresh one, printed so that the run can be repeated.
# TAVIK_SOAK_BUILD names another build directory than build/<preset>.
set -uo pipefail
cd "$(dirname "$0")/.."
export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"

preset="${1:-native}"
cycles="${2:-1000}"
seed="${3:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"
case "$preset" in
  native|asan|tsan|win64|win32) ;;
  *) echo "unknown preset $preset: native, asan, tsan, win64 or win32" >&2; exit 2 ;;
esac

build="${TAVIK_SOAK_BUILD:-build/$preset}"
cmake --preset "$preset" -B "$build" >/dev/null && cmake --build "$build" --target soak_test || exit 1

# The environment of the preset's tests.
source scripts/presets.sh
preset_test_environment "$preset" || exit 1
runner=()
case "$preset" in
  win64|win32)
    variable=WINE_PROGRAM
    [ "$preset" = win64 ] && variable=WINE64_PROGRAM
    runner=("$(sed -n "s/^$variable:[A-Z]*=//p" "$build/CMakeCache.txt")") ;;
esac
program="$build/bin/soak_test"
[ -e "$program.exe" ] && program="$program.exe"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "=== soak, preset $preset, $cycles cycles, seed $seed"
started=$(date +%s)
TAVIK_SOAK_CYCLES="$cycles" TAVIK_SOAK_SEED="$seed" "${runner[@]}" "$program" --gtest_color=no 2>&1 |
  tee "$log" | grep --line-buffered -E '^soak: [0-9]+/[0-9]+ cycles'
rc=${PIPESTATUS[0]}
elapsed=$(($(date +%s) - started))

echo
grep -E '^soak: ' "$log" | grep -vE '^soak: [0-9]+/[0-9]+ cycles'
grep -E 'ERROR: (Address|Thread|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:|Failure$' "$log" | head -20
echo "soak: preset $preset, ${elapsed} s"
# wine does not always pass a crash on as an exit code: GoogleTest's verdict decides.
if [ "$rc" -eq 0 ] && grep -q '^\[  PASSED  \] 1 test' "$log"; then
  echo "soak: passed"
  exit 0
fi
echo "soak: FAILED (exit code $rc); repeat with: scripts/soak.sh $preset $cycles $seed"
exit 1
