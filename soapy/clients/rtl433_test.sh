#!/usr/bin/env bash
# rtl_433 (Debian's rtl-433) reading the emulated receiver through the
# SoapySDR module at 433.92 MHz and 312.5 kS/s, corrected by 3 ppm, then
# stopped with SIGINT as Ctrl-C stops it: it must exit 0, and the receiver
# must have been told to stop.
source "$(dirname "$0")/session.sh"

# Generous: a loaded machine may be slow to end the program.
stop_deadline_s=10

begin_session
need_program rtl_433 rtl-433

step "rtl_433 -d driver=tavik -f 433.92M -s 312500 -p 3"
launch rtl_433 rtl_433 -d driver=tavik -f 433.92M -s 312500 -p 3
wait_until 30 "stream from the receiver" receiver_is streaming 1
# rtl_433 tunes once its stream runs; -p 3 says the reference runs 3 ppm
# fast, so the receiver is sent 433.92 MHz / (1 + 3e-6).
wait_until 30 "tune to 433918698 Hz" receiver_is frequency_hz 433918698
receiver_is sample_rate_hz 312500 || fail "the receiver runs at $(receiver sample_rate_hz) S/s, not 312500"
stream_flows_for 3
grep -q "Sample rate set to 312500 S/s" "$out_dir/rtl_433.err" ||
  fail "rtl_433 did not report the rate 312500 S/s"
grep -q "Frequency correction set to 3 ppm" "$out_dir/rtl_433.err" ||
  fail "rtl_433 did not report the correction of 3 ppm"

step "SIGINT"
pid=$program_pid
started_ms=$(now_ms)
kill -INT "$pid"
wait_exit "$pid" "$stop_deadline_s" || fail "rtl_433 still runs $stop_deadline_s s after SIGINT"
echo "rtl_433 ended $(seconds_since "$started_ms") s after SIGINT, exit status $exit_status"
[ "$exit_status" -eq 0 ] || fail "rtl_433 exited with $exit_status after SIGINT"
receiver_is streaming 0 || fail "the receiver still streams after rtl_433 ended"
lines=$(crash_lines rtl_433) && fail "rtl_433 reported: $lines"
echo "PASS"
