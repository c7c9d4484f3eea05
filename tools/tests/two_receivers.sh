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

step "one program records from the first free one"
"$rx" -f 100M -s 312.5k -o first --check-counter 2>first.err &
first=$!
trap 'kill -KILL $first 2>/dev/null || true' EXIT
# The list is read whole: grep -q leaving early would fail the writer on a
# closed pipe, which pipefail counts.
listed() { "$rx" --list 2>/dev/null || true; }
held_count() { grep -c "open in another program\$" <<<"$(listed)" || true; }
one_held() { [ "$(held_count)" = 1 ]; }
both_free() { [ "$(grep -c ' free$' <<<"$(listed)")" = 2 ]; }
eventually one_held || { cat first.err; fail "--list never shows a receiver taken"; }
# Bridge 0 unless a listing's short open held it just when the program
# looked: then it took the next free one, as it should.
taken=$(listed | awk '/open in another program$/ { print $1 }')
if [ "$taken" = 0 ]; then held_serial=$serial0 free_serial=$serial1; else held_serial=$serial1 free_serial=$serial0; fi

step "a second ExtIO host gets the other"
"$rx" --info 2>/dev/null | tee info.out
grep -Eq "^model: +${free_serial:0:15} " info.out || fail "--info did not open the free receiver"
if "$rx" --serial "$held_serial" --info >taken.out 2>&1; then fail "--serial opened a receiver another program holds"; fi
grep -q "no free receiver has the serial number $held_serial" taken.out || { cat taken.out; fail "--serial of a held receiver says nothing useful"; }

step "and records from the other at once, at its own rate and frequency"
"$rx" -f 200M -s 625k -n 625000 -o second --check-counter 2>second.err ||
  { cat second.err; fail "the recording from the second receiver failed"; }
grep -q '"core:frequency": *200000000' second.sigmf-meta || fail "the second recording is not at 200 MHz"

step "SoapySDR lists both, touching neither stream"
"$soapy_util" --find=driver=tavik >find.out 2>&1 || true
cat find.out
grep -q "in use by another program" find.out || fail "SoapySDR does not list the held receiver as in use"
grep -q "serial = $free_serial" find.out || fail "SoapySDR does not list the free receiver by its serial"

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
