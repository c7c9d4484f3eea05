#!/usr/bin/env bash
# Builds the native preset and runs the end-to-end plug-in tests under
# valgrind's memcheck (or the test programs named as arguments). Prints
# valgrind's error and leak summaries per program and fails on any invalid
# access, any definitely or indirectly lost byte, or a failing test.
# TAVIK_MEMCHECK_BUILD names another build directory than build/native;
# --no-build runs what is there (the memcheck ctest entry does).
#
# The native preset suits valgrind as it is: no sanitizer run-time to get in
# its way, optimised like a release but with the debug info that names the
# lines of a report.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

build_first=1
if [ "${1:-}" = "--no-build" ]; then
  build_first=0
  shift
fi
programs=("$@")
[ ${#programs[@]} -eq 0 ] && programs=(plugin_run_test plugin_lifecycle_test plugin_slow_host_test)

build="${TAVIK_MEMCHECK_BUILD:-build/native}"
if [ "$build_first" -eq 1 ]; then
  cmake --preset native -B "$build" >/dev/null && cmake --build "$build" --target "${programs[@]}" ||
    exit 1
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/setup.sh installs it)"; exit 1; }

# A memcheck finding exits with this, a failing test with GoogleTest's 1.
memcheck_failed=97
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
for program in "${programs[@]}"; do
  echo "=== $program under memcheck"
  start=$SECONDS
  # The plug-in is unloaded before the leak check: its debug info is kept so
  # that a report still names its lines.
  valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --keep-debuginfo=yes \
    --error-exitcode="$memcheck_failed" --log-file="$work/$program.valgrind" \
    "$build/bin/$program" --gtest_color=no >"$work/$program.out" 2>&1
  rc=$?
  grep -E '^\[  (PASSED|FAILED)  \]' "$work/$program.out"
  sed -n -e 's/^==[0-9]*== //' -e '/LEAK SUMMARY/,/suppressed:/p' -e '/ERROR SUMMARY/p' \
    "$work/$program.valgrind"
  echo "($((SECONDS - start)) s)"
  if [ "$rc" -ne 0 ]; then
    if [ "$rc" -eq "$memcheck_failed" ]; then
      echo "--- memcheck's report"
      cat "$work/$program.valgrind"
    else
      echo "--- $program exited with $rc"
      tail -60 "$work/$program.out"
      tail -20 "$work/$program.valgrind"
    fi
    failed+=("$program")
  fi
done

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "memcheck failed: ${failed[*]}"
  exit 1
fi
echo "memcheck clean: ${programs[*]}"
