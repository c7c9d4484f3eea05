#!/usr/bin/env bash
# CubicSDR 0.2.7 (Debian's cubicsdr) as a user meets it: the first launch
# opens its SDR Devices dialog, the receiver is picked there and started,
# the stream must run; a rate change from its Sample Rate menu and a retune
# with the Right arrow key over the waterfall must reach the receiver; File >
# Close ends it, exit 0, with its settings saved. The second launch, on those
# settings, must start the receiver at the saved rate and frequency.
#
# The mouse clicks are offsets from a window's corner, measured on 0.2.7's
# windows in a 1600x1000 Xvfb screen without a window manager (windows sit
# where they ask to be). Keys go to the window that has the input focus,
# which xdotool sets; the menus and their shortcuts (Ctrl+W) take no keys
# here, so they are clicked.
source "$(dirname "$0")/session.sh"

# SDR Devices dialog: the first device under "Local", and the Start button.
device_entry=(199 63)
start_button=(287 411)
# Main window: the Sample Rate menu, and its fifth entry, 625KHz (the
# entries are the module's ten rates, lowest first).
rate_menu=(157 12)
rate_625k_entry=(161 136)
# The File menu, and its last entry, Close.
file_menu=(18 12)
close_entry=(48 165)
new_rate=625000

begin_session
need_program CubicSDR cubicsdr
need_program xdotool xdotool
need_program import imagemagick
need_program xdpyinfo x11-utils
start_x_server

click_in() {
  local window=$1 dx=$2 dy=$3
  window_geometry "$window"
  xdotool mousemove $((X + dx)) $((Y + dy)) click 1
}

no_dialog_and_streaming() { ! window_shows 'SDR Devices' && receiver_is streaming 1; }

# Launches CubicSDR, picks the receiver in the SDR Devices dialog and
# presses Start. The list fills in once CubicSDR has looked for devices,
# which may come after the dialog shows; the emulator writes its status file
# when that search first reaches it. Until the dialog goes away, pick and
# press again.
launch_and_start() {
  rm -f "$status_file"
  launch "cubicsdr-$1" CubicSDR
  wait_until 60 "SDR Devices dialog" window_shows 'SDR Devices'
  wait_until 60 "search for devices through the module" test -f "$status_file"
  screenshot "$1-devices"
  local dialog attempt
  dialog=$(window_named 'SDR Devices')
  for attempt in 1 2 3 4 5 6 7 8; do
    if window_shows 'SDR Devices'; then
      click_in "$dialog" "${device_entry[@]}"
      click_in "$dialog" "${start_button[@]}"
    fi
    poll_until 5 "stream from the receiver" no_dialog_and_streaming && break
  done
  wait_until 30 "stream from the receiver after Start" no_dialog_and_streaming
  echo "picked and started (attempt $attempt)"
  main=$(window_named 'CubicSDR v')
  [ -n "$main" ] || fail "no CubicSDR main window"
}

close_from_file_menu() {
  local pid=$program_pid started_ms
  click_in "$main" "${file_menu[@]}"
  started_ms=$(now_ms)
  click_in "$main" "${close_entry[@]}"
  wait_exit "$pid" 30 || fail "CubicSDR still runs 30 s after File > Close"
  echo "CubicSDR ended $(seconds_since "$started_ms") s after File > Close, exit status $exit_status"
  [ "$exit_status" -eq 0 ] || fail "CubicSDR exited with $exit_status"
  receiver_is streaming 0 || fail "the receiver still streams after CubicSDR closed"
}

no_crash() {
  local lines
  lines=$(crash_lines "$1") && fail "CubicSDR reported: $lines"
}

config=$HOME/.CubicSDR/config.xml

step "first launch"
launch_and_start first
tuned() { ! receiver_is frequency_hz 0; }
wait_until 30 "first tune" tuned
first_rate=$(receiver sample_rate_hz)
first_hz=$(receiver frequency_hz)
echo "started at $first_rate S/s, $first_hz Hz"
[ "$first_rate" != "$new_rate" ] || fail "CubicSDR started at $new_rate S/s already: the rate change would show nothing"
stream_flows_for 3
screenshot first-started

step "Sample Rate > 625KHz"
for attempt in 1 2 3; do
  click_in "$main" "${rate_menu[@]}"
  click_in "$main" "${rate_625k_entry[@]}"
  poll_until 10 "rate $new_rate S/s" receiver_is sample_rate_hz "$new_rate" && break
done
wait_until 10 "rate $new_rate S/s from the Sample Rate menu" receiver_is sample_rate_hz "$new_rate"
receiver_is frequency_hz "$first_hz" || fail "the rate change moved the receiver to $(receiver frequency_hz) Hz"
stream_flows_for 2

step "Right arrow over the waterfall"
# It moves the centre frequency up by half the sample rate.
step_hz=$((new_rate / 2))
moved() { [ "$(receiver frequency_hz)" != "$first_hz" ]; }
for attempt in 1 2 3; do
  window_geometry "$main"
  xdotool windowfocus "$main"
  # The waterfall fills the lower part of the window and takes the keys
  # once the pointer is over it.
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT - 100))
  xdotool key Right
  poll_until 10 "retune" moved && break
done
wait_until 10 "retune from the Right arrow key" moved
tuned_hz=$(receiver frequency_hz)
moved_hz=$((tuned_hz - first_hz))
echo "retuned to $tuned_hz Hz"
[ "$moved_hz" -gt 0 ] && [ $((moved_hz % step_hz)) -eq 0 ] ||
  fail "the Right arrow moved the receiver by $moved_hz Hz, not by steps of $step_hz Hz"
stream_flows_for 2
screenshot first-retuned

step "File > Close"
close_from_file_menu
no_crash cubicsdr-first
grep -q "<center_freq>$tuned_hz</center_freq>" "$config" || fail "$config lacks the centre frequency $tuned_hz"
grep -q "<sample_rate>$new_rate</sample_rate>" "$config" || fail "$config lacks the device's rate $new_rate"

step "second launch, on the saved settings"
launch_and_start second
wait_until 30 "the saved rate $new_rate S/s" receiver_is sample_rate_hz "$new_rate"
wait_until 30 "the saved frequency $tuned_hz Hz" receiver_is frequency_hz "$tuned_hz"
stream_flows_for 3
screenshot second-started

step "File > Close"
close_from_file_menu
no_crash cubicsdr-second
echo "PASS"
