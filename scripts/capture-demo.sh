#!/usr/bin/env bash
# The main job on a fresh Debian machine, as root: install what the build
# needs, build the native preset, then record two seconds from the emulated
# receiver tuned between its carriers at 100.000 and 100.150 MHz (they show
# at -50 kHz and +100 kHz from the LO, at -20 and -30 dBFS with the receiver's
# default attenuator and gain) as a SigMF recording with a picture of its
# spectrum.
# --no-setup skips the installation (scripts/setup.sh).
#   TAVIK_BUILD_DIR    build tree (default build/native, the preset's)
#   TAVIK_CAPTURE_DIR  where the files go (default build/capture)
set -euo pipefail
cd "$(dirname "$0")/.."
export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"

setup=1
for arg in "$@"; do
  case "$arg" in
    --no-setup) setup=0 ;;
    *) echo "usage: scripts/capture-demo.sh [--no-setup]" >&2; exit 2 ;;
  esac
done

build_dir="${TAVIK_BUILD_DIR:-build/native}"
capture_dir="${TAVIK_CAPTURE_DIR:-build/capture}"

[ "$setup" -eq 1 ] && bash scripts/setup.sh
cmake --preset native -B "$build_dir"
cmake --build "$build_dir"

mkdir -p "$capture_dir"
name="$capture_dir/tavik-100.05MHz"
echo "=== recording 2 s at 625 kS/s, LO 100.05 MHz"
"$build_dir/bin/tavik-rx" -f 100.05M -s 625k -t 2 -o "$name" --spectrum "$name.png" \
  --description "Emulated receiver: carriers at 100.000 and 100.150 MHz"

echo
echo "=== the recording"
echo "  $(realpath "$name.sigmf-data")   complex int16 samples (ci16_le)"
echo "  $(realpath "$name.sigmf-meta")   SigMF metadata"
echo "  $(realpath "$name.png")           averaged power spectrum"
