# shellcheck shell=bash
# What the tests of real SDR programs share (sourced by each of them): a
# directory of the test's own with a private HOME, an X server and a sound
# server of its own when asked, the emulated receiver's status file, waits on
# conditions with deadlines, and the end of everything the test started on
# every way out. soapy/clients/CMakeLists.txt gives the environment:
#   TAVIK_SOAPY_MODULE_DIR  the directory holding the build's SoapySDR module
#   TAVIK_CLIENT_OUT        this test's directory for logs and screenshots
# Not `set -e`: every step is checked and fails with its own message.
set -uo pipefail

out_dir=${TAVIK_CLIENT_OUT:?TAVIK_CLIENT_OUT names the test directory}
status_file=$out_dir/receiver-status
started_pids=()     # ended last first
program_pid=""      # the program under test: a wait fails at once if it dies
program_name=""
shots=0

step() { echo "--- $*"; }

fail() {
  echo "FAIL: $*"
  screenshot failed
  exit 1
}

# Milliseconds on the wall clock.
now_ms() {
  local t=${EPOCHREALTIME/./}
  echo $((t / 1000))
}

end_session() {
  local rc=$?
  trap - EXIT INT TERM HUP
  local i pid
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    pid=${started_pids[i]}
    kill -0 "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  echo "logs and screenshots: $out_dir"
  exit "$rc"
}

# Starts the test afresh in its directory. CMake runs each test under
# timeout(1), whose SIGTERM at the test's deadline comes here too.
begin_session() {
  rm -rf "$out_dir"
  mkdir -p "$out_dir/home" "$out_dir/run"
  chmod 700 "$out_dir/run"
  export HOME=$out_dir/home XDG_RUNTIME_DIR=$out_dir/run
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS PULSE_SERVER DISPLAY
  export SOAPY_SDR_PLUGIN_PATH=${TAVIK_SOAPY_MODULE_DIR:?TAVIK_SOAPY_MODULE_DIR names the module directory}
  export TAVIK_SIM_STATUS_FILE=$status_file
  trap end_session EXIT
  trap 'echo "FAIL: ended by a signal"; exit 1' INT HUP
  trap 'echo "FAIL: ended by SIGTERM, as timeout(1) ends a test at its deadline"; screenshot terminated; exit 1' TERM
}

need_program() {
  local program=$1 package=$2
  command -v "$program" >/dev/null ||
    fail "$program is not installed: the Debian package $package is missing (bash scripts/setup.sh installs it)"
}

started() { started_pids+=("$1"); }

alive() { kill -0 "$1" 2>/dev/null; }

# Runs a program in the background with its output in NAME.out and NAME.err.
# SIGINT and SIGQUIT get their default action back: bash sets a background
# command to ignore them, and a program without a handler of its own would
# then not stop on Ctrl-C as it does for a user.
launch() {
  program_name=$1
  shift
  env --default-signal=INT,QUIT "$@" >"$out_dir/$program_name.out" 2>"$out_dir/$program_name.err" &
  program_pid=$!
  started "$program_pid"
  echo "$program_name: pid $program_pid: $*"
}

# The lines of a program's output that show it died of an exception or a
# fault, if any.
crash_lines() {
  grep -a -h -E 'terminate called|what\(\)|Segmentation fault|Aborted|core dumped|double free|stack smashing' \
    "$out_dir/$1.out" "$out_dir/$1.err"
}

program_died() {
  wait "$program_pid"
  local rc=$?
  echo "$program_name ended with exit status $rc; the end of its error output:"
  tail -n 20 "$out_dir/$program_name.err"
  program_pid=""
  fail "$program_name ended while the test waited for $1"
}

# Waits up to SECONDS for a command to succeed, polling; returns 1 if it
# never did. WHAT names the wait if the program under test dies meanwhile.
poll_until() {
  local seconds=$1 what=$2
  shift 2
  local until=$(($(now_ms) + seconds * 1000))
  until "$@"; do
    [ -n "$program_pid" ] && ! alive "$program_pid" && program_died "$what"
    [ "$(now_ms)" -lt "$until" ] || return 1
    sleep 0.2
  done
}

# The same, failing the test on the deadline.
wait_until() {
  poll_until "$@" || fail "no $2 within $1 s"
}

# Waits up to SECONDS for a process to end; sets exit_status.
wait_exit() {
  local pid=$1 seconds=$2
  local until=$(($(now_ms) + seconds * 1000))
  while alive "$pid"; do
    [ "$(now_ms)" -lt "$until" ] || return 1
    sleep 0.05
  done
  wait "$pid"
  exit_status=$?
  [ "$pid" = "$program_pid" ] && program_pid=""
  return 0
}

# Milliseconds since a now_ms value, as seconds for a log line.
seconds_since() {
  local ms=$(($(now_ms) - $1))
  printf '%d.%03d' $((ms / 1000)) $((ms % 1000))
}

# A value from the emulated receiver's status file (empty before it exists).
receiver() {
  [ -f "$status_file" ] || return 0
  awk -v key="$1" '$1 == key { print $2 }' "$status_file"
}

receiver_is() { [ "$(receiver "$1")" = "$2" ]; }

bytes_past() { [ "$(receiver bytes)" -gt "$1" ] 2>/dev/null; }

# The stream keeps coming, second by second, for SECONDS seconds.
stream_flows_for() {
  local seconds=$1 last second
  last=$(receiver bytes)
  for ((second = 0; second < seconds; second++)); do
    wait_until 15 "stream bytes served past $last" bytes_past "${last:-0}"
    last=$(receiver bytes)
    sleep 1
  done
  echo "the receiver streams: $(receiver bytes) bytes served, $(receiver sample_rate_hz) S/s at $(receiver frequency_hz) Hz"
}

# Xvfb on a display it picks itself, so that tests run side by side.
start_x_server() {
  need_program Xvfb xvfb
  Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp -noreset \
    >"$out_dir/xvfb.display" 2>"$out_dir/xvfb.log" &
  local pid=$!
  started "$pid"
  wait_until 30 "display number from Xvfb" test -s "$out_dir/xvfb.display"
  alive "$pid" || fail "Xvfb ended: $(tail -n 5 "$out_dir/xvfb.log")"
  DISPLAY=:$(head -n 1 "$out_dir/xvfb.display")
  export DISPLAY
  wait_until 30 "answer from the X server on $DISPLAY" xdpyinfo_quiet
  echo "X server on $DISPLAY"
}

xdpyinfo_quiet() { xdpyinfo >/dev/null 2>&1; }

# A PulseAudio server of the test's own with a null sink, in XDG_RUNTIME_DIR.
start_sound_server() {
  need_program pulseaudio pulseaudio
  need_program pactl pulseaudio-utils
  pulseaudio --daemonize=no --exit-idle-time=-1 -n --load=module-null-sink \
    --load=module-native-protocol-unix >"$out_dir/pulseaudio.log" 2>&1 &
  started $!
  wait_until 30 "answer from PulseAudio" pactl_quiet
}

pactl_quiet() { pactl info >/dev/null 2>&1; }

# The whole screen, numbered in the order taken.
screenshot() {
  [ -n "${DISPLAY:-}" ] || return 0
  shots=$((shots + 1))
  import -window root "$out_dir/$(printf %02d "$shots")-$1.png" 2>/dev/null
}

# The first visible window whose name matches, or nothing.
window_named() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1; }

window_shows() { [ -n "$(window_named "$1")" ]; }

# X, Y, WIDTH and HEIGHT of a window.
window_geometry() { eval "$(xdotool getwindowgeometry --shell "$1")"; }
