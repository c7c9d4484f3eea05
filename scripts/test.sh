#!/usr/bin/env bash
# Sets up the machine, then builds and tests every preset (or those named as
# arguments). Runs them all, prints a summary, and fails if any test failed.
# --no-setup leaves the machine as it is (scripts/setup.sh not run).
set -uo pipefail
cd "$(dirname "$0")/.."
# The wine prefix lives in the home directory; CI may start without HOME.
export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"

setup=1
presets=()
for arg in "$@"; do
  if [ "$arg" = --no-setup ]; then setup=0; else presets+=("$arg"); fi
done
[ ${#presets[@]} -eq 0 ] && presets=(native clang asan tsan win64 win32 fuzz)

if [ "$setup" -eq 1 ]; then
  bash scripts/setup.sh || exit 1
fi

total_passed=0
total_failed=0
failed_presets=()
for preset in "${presets[@]}"; do
  echo "=== preset $preset"
  log=$(mktemp)
  if cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; then
    ctest --preset "$preset" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
  else
    echo "build of preset $preset failed"
    rc=1
  fi
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  rm -f "$log"
  if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=${BASH_REMATCH[1]}
    total_failed=$((total_failed + failed))
    total_passed=$((total_passed + BASH_REMATCH[2] - failed))
  fi
  if [ "$rc" -ne 0 ]; then
    failed_presets+=("$preset")
    [[ $summary =~ tests\ failed ]] || total_failed=$((total_failed + 1))
  fi
done

echo
if [ ${#failed_presets[@]} -gt 0 ]; then
  echo "failed presets: ${failed_presets[*]}"
fi
echo "tests: ${total_passed} passed, ${total_failed} failed"
[ ${#failed_presets[@]} -eq 0 ]
