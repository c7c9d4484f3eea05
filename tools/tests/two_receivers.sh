#!/usr/bin/env bash
# Two emulated receivers on one machine, used by separate programs at once,
# as two real ones would be: the processes share the emulator's bus, so each
# sees the bridge another holds as FTDI's driver shows it (listed as open,
# not to be opened). tavik-rx is the ExtIO host here.
#   two_receivers.sh TAVIK_RX SOAPY_SDR_UTIL SOAPY_MODULE_DIR WORK_DIR
set -euo pipefail
rx=$1 soapy_util=$2 module_dir=$3 work=$4

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }
# Polls a condition for up to a minute.
eventually() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

rm -rf "$work"
mkdir -p "$work"
cd "$work"
export TAVIK_SIM_DEVICES=2 TAVIK_SIM_CONTENT=counter TAVIK_SIM_BUS="two-receivers-$$"
export SOAPY_SDR_PLUGIN_PATH=$module_dir SOAPY_SDR_ROOT=$work

step "both free"
"$rx" --list 2>/dev/null | tee list-free.out
[ "$(grep -c ' free$' list-free.out)" = 2 ] || fail "--list does not show two free receivers"
serial0=$(awk '$1 == "0" { print $3 }' list-free.out)
serial1=$(awk '$1 == "1" { print $3 }' list-free.out)
[ -n "$serial0" ] && [ -n "$serial1" ] && [ "$serial0" != "$serial1" ] ||
  fail "the two receivers do not have two serial numbers: '$serial0' '$serial1'"

step "one program records from the first"
"$rx" -f 100M -s 625k -o first --check-counter 2>first.err &
first=$!
trap 'kill -KILL $first 2>/dev/null || true' EXIT
# The list is read whole: grep -q leaving early would fail the writer on a
# closed pipe, which pipefail counts.
listed() { "$rx" --list 2>/dev/null || true; }
held() { grep -q "^0 .*open in another program\$" <<<"$(listed)"; }
both_free() { [ "$(grep -c ' free$' <<<"$(listed)")" = 2 ]; }
eventually held || { cat first.err; fail "--list never shows the first receiver taken"; }

step "a second ExtIO host gets the second"
"$rx" --info 2>/dev/null | tee info.out
grep -Eq "^model: +${serial1:0:15} " info.out || fail "--info did not open the second receiver"
if "$rx" --serial "$serial0" --info >taken.out 2>&1; then fail "--serial opened a receiver another program holds"; fi
grep -q "no free receiver has the serial number $serial0" taken.out || { cat taken.out; fail "--serial of a held receiver says nothing useful"; }

step "and records from it at once, at its own rate and frequency"
"$rx" -f 200M -s 1.25M -n 2500000 -o second --check-counter 2>second.err ||
  { cat second.err; fail "the recording from the second receiver failed"; }
grep -q '"core:frequency": *200000000' second.sigmf-meta || fail "the second recording is not at 200 MHz"

step "SoapySDR lists both, touching neither stream"
"$soapy_util" --find=driver=tavik >find.out 2>&1 || true
cat find.out
grep -q "in use by another program" find.out || fail "SoapySDR does not list the held receiver as in use"
grep -q "serial = $serial1" find.out || fail "SoapySDR does not list the second receiver by its serial"

step "the first recording ends whole"
kill -INT $first
rc=0
wait $first || rc=$?
trap - EXIT
cat first.err
[ "$rc" = 0 ] || fail "the first recording exited $rc"
grep -q '"core:frequency": *100000000' first.sigmf-meta || fail "the first recording is not at 100 MHz"
eventually both_free || fail "the first receiver stays taken after its program ended"
echo "two_receivers: both receivers recorded at once"
