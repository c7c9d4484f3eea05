#!/usr/bin/env bash
# GQRX (Debian's gqrx-sdr, reaching the module through gr-osmosdr's soapy
# source) started on a written configuration that names the receiver as a
# user types it, soapy=0,driver=tavik. Its remote-control port, turned on in
# the same configuration, starts the DSP and tunes it onto the 433.92 MHz
# carrier, where its signal meter must rise well above what it shows between
# carriers; then Ctrl+Q quits it, and it must exit 0.
source "$(dirname "$0")/session.sh"

start_hz=100050000  # between the carriers at 100.000 and 100.150 MHz
rate=625000
carrier_hz=433920000

begin_session
need_program gqrx gqrx-sdr
need_program xdotool xdotool
need_program import imagemagick
need_program xdpyinfo x11-utils
start_x_server
start_sound_server

# A port nobody listens on, for the remote control.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$HOME/.config/gqrx"
config=$HOME/.config/gqrx/default.conf
cat >"$config" <<CONF
[General]
configversion=3
crashed=false

[input]
device="soapy=0,driver=tavik"
sample_rate=$rate
frequency=$start_hz

[remote_control]
enabled=true
port=$port
allowed_hosts=127.0.0.1
CONF

remote_connect() { { exec {remote_fd}<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; }

# One command on the remote-control port; its one-line answer in `answer`.
remote() {
  printf '%s\n' "$1" >&"$remote_fd" || fail "GQRX's remote control went away"
  IFS= read -r -t 15 answer <&"$remote_fd" || fail "no answer from GQRX's remote control to \"$1\""
  answer=${answer%$'\r'}
  echo "remote: $1 -> $answer"
}

# GQRX's signal meter (dBFS, in the receive filter) above a level.
strength_above() {
  remote "l STRENGTH"
  awk -v level="$answer" -v floor="$1" 'BEGIN { exit !(level + 0 > floor + 0) }'
}

near_carrier() {
  local hz
  hz=$(receiver frequency_hz)
  [ -n "$hz" ] && [ $((hz > carrier_hz ? hz - carrier_hz : carrier_hz - hz)) -lt $((rate / 2)) ]
}

step "gqrx on $config"
launch gqrx gqrx
wait_until 60 "GQRX window for soapy=0,driver=tavik" window_shows "Gqrx .* - soapy=0,driver=tavik"
wait_until 30 "answer on GQRX's remote-control port $port" remote_connect

step "DSP on"
remote "U DSP 1"
[ "$answer" = "RPRT 0" ] || fail "GQRX refused to start its DSP: $answer"
wait_until 30 "stream from the receiver" receiver_is streaming 1
wait_until 30 "tune to $start_hz Hz" receiver_is frequency_hz "$start_hz"
receiver_is sample_rate_hz "$rate" || fail "the receiver runs at $(receiver sample_rate_hz) S/s, not $rate"
stream_flows_for 3
remote "u DSP"
[ "$answer" = 1 ] || fail "GQRX says its DSP is off"
remote "l STRENGTH"
between_carriers=$answer
screenshot running

step "tuned to the carrier at $carrier_hz Hz"
remote "F $carrier_hz"
[ "$answer" = "RPRT 0" ] || fail "GQRX refused the frequency: $answer"
wait_until 30 "tune near $carrier_hz Hz" near_carrier
# The carrier shows at -40 dBFS, the noise between carriers near -90.
wait_until 30 "signal meter above -60 dBFS on the carrier (it showed $between_carriers between carriers)" \
  strength_above -60
stream_flows_for 2
screenshot carrier

step "Ctrl+Q"
pid=$program_pid
xdotool windowfocus "$(window_named "Gqrx .* - soapy=0,driver=tavik")"
started_ms=$(now_ms)
xdotool key ctrl+q
wait_exit "$pid" 30 || fail "GQRX still runs 30 s after Ctrl+Q"
echo "gqrx ended $(seconds_since "$started_ms") s after Ctrl+Q, exit status $exit_status"
[ "$exit_status" -eq 0 ] || fail "GQRX exited with $exit_status"
grep -q '^crashed=false' "$config" || fail "GQRX's configuration says it crashed"
receiver_is streaming 0 || fail "the receiver still streams after GQRX quit"
lines=$(crash_lines gqrx) && fail "GQRX reported: $lines"
echo "PASS"
