#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a bounded time (seconds
# per target, default 60) over a copy of its seed corpus. Fails if any target
# finds a crash; the input that caused it is left in <build>/artifacts/.
# TAVIK_FUZZ_BUILD names another build directory than build/fuzz.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
source scripts/presets.sh
mapfile -t targets < <(preset_build_targets fuzz)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in CMakePresets.json" >&2; exit 1; }

build="${TAVIK_FUZZ_BUILD:-build/fuzz}"
cmake --preset fuzz -B "$build" >/dev/null && cmake --build "$build" --target "${targets[@]}" || exit 1
artifacts="$(cd "$build" && pwd)/artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

preset_test_environment fuzz || exit 1
failed=()
for target in "${targets[@]}"; do
  echo "=== $target, ${seconds} s"
  cp -r "fuzz/corpus/$target" "$work/$target"
  if ! "$build/bin/$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$work/$target" >"$work/$target.log" 2>&1; then
    tail -40 "$work/$target.log"
    failed+=("$target")
  else
    grep -E '^(stat::number_of_executed_units|Done)' "$work/$target.log" || tail -2 "$work/$target.log"
  fi
done

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "crashes in: ${failed[*]} (inputs in $artifacts)"
  exit 1
fi
echo "no crashes"
