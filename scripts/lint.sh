#!/usr/bin/env bash
# Source checks, run as tests by the clang build (and by hand):
#   scripts/lint.sh format            every C and C++ file in the tree is formatted
#   scripts/lint.sh tidy BUILD_DIR    clang-tidy finds nothing in the code we ship
#                                     and its tests, compiled as in BUILD_DIR
#   scripts/lint.sh fix-format        formats the tree in place
set -euo pipefail
cd "$(dirname "$0")/.."

format=clang-format-14
tidy=clang-tidy-14
# What clang-tidy looks at; the emulator, the benchmarks and the shared test
# code are held to the compilers' warnings alone.
tidy_dirs='tavik|extio|platform|host|soapy|tools|pattern'

sources() {
  git ls-files -- '*.c' '*.h' '*.cpp'
}

case "${1:-}" in
  format)
    sources | xargs -d '\n' "$format" --dry-run --Werror
    echo "formatting: $(sources | wc -l) files checked"
    ;;
  fix-format)
    sources | xargs -d '\n' "$format" -i
    ;;
  tidy)
    build_dir=${2:?usage: scripts/lint.sh tidy BUILD_DIR}
    mapfile -t files < <(python3 - "$build_dir/compile_commands.json" "$tidy_dirs" <<'PY'
import json, os, re, sys
commands, dirs = sys.argv[1], sys.argv[2]
root = os.getcwd()
wanted = re.compile(r"^(%s)/" % dirs)
files = {os.path.relpath(e["file"], root) for e in json.load(open(commands))}
print("\n".join(sorted(f for f in files if wanted.match(f))))
PY
    )
    [ ${#files[@]} -gt 0 ] || { echo "no sources found in $build_dir/compile_commands.json"; exit 1; }
    run-clang-tidy-14 -quiet -clang-tidy-binary "$(command -v "$tidy")" -p "$build_dir" \
      -j "$(nproc)" "${files[@]}"
    echo "clang-tidy: ${#files[@]} files checked"
    ;;
  *)
    echo "usage: scripts/lint.sh format | tidy BUILD_DIR | fix-format" >&2
    exit 2
    ;;
esac
