#!/usr/bin/env bash
# welle-cli (Debian's welle.io) reading the emulated receiver through the
# SoapySDR module on DAB channel 5A for a few seconds, then ended by SIGINT,
# on which it has no handler of its own. There is no ensemble to decode: the
# test checks that it tunes, streams and keeps running.
source "$(dirname "$0")/session.sh"

channel_5a_hz=174928000

begin_session
need_program welle-cli welle.io

step "welle-cli -F soapysdr -s driver=tavik -c 5A -T"
launch welle-cli welle-cli -F soapysdr -s driver=tavik -c 5A -T
wait_until 30 "stream from the receiver" receiver_is streaming 1
wait_until 30 "tune to channel 5A ($channel_5a_hz Hz)" receiver_is frequency_hz "$channel_5a_hz"
# DAB needs 2.048 MS/s, which the receiver lacks: the module takes the nearest rate and says so.
grep -a -h "not one of the receiver's sample rates" "$out_dir/welle-cli.err"
stream_flows_for 3

step "SIGINT"
pid=$program_pid
kill -INT "$pid"
wait_exit "$pid" 10 || fail "welle-cli still runs 10 s after SIGINT"
echo "welle-cli ended with exit status $exit_status"
# Ended by the signal (128 + 2), or by a handler it may gain one day; not by a fault.
[ "$exit_status" -eq 130 ] || [ "$exit_status" -eq 0 ] || fail "welle-cli ended with exit status $exit_status"
lines=$(crash_lines welle-cli) && fail "welle-cli reported: $lines"
echo "PASS"
