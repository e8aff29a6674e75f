# Private test servers: a PulseAudio server with a null sink (its monitor is the default source),
# a JACK server on the dummy driver, and a Secret Service on a private D-Bus session.
# Everything lives under $PELLUCAST_RUN (a temporary folder); nothing touches a server the
# user runs. Source this file, call start_servers, and trap stop_servers on EXIT.

PELLUCAST_RUN=${PELLUCAST_RUN:-$(mktemp -d /tmp/pellucast-test.XXXXXX)}
export PELLUCAST_RUN
_server_pids=()

_wait_for() {  # _wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}

start_pulse() {
  local dir=$PELLUCAST_RUN/pulse
  mkdir -p "$dir/runtime"
  XDG_RUNTIME_DIR=$dir/runtime PULSE_RUNTIME_PATH=$dir/runtime HOME=$dir \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
      --load="module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
      --load="module-null-sink sink_name=pellucast_null rate=48000" \
      >"$dir/server.log" 2>&1 &
  _server_pids+=($!)
  export PULSE_SERVER=unix:$dir/native
  export PELLUCAST_PULSE_SINK=pellucast_null
  if ! _wait_for 10 pactl info; then
    echo "servers: PulseAudio did not start; see $dir/server.log" >&2
    return 1
  fi
  pactl set-default-sink pellucast_null
  pactl set-default-source pellucast_null.monitor
}

start_jack() {
  local dir=$PELLUCAST_RUN/jack
  mkdir -p "$dir"
  export JACK_DEFAULT_SERVER=pellucast-test-$$
  export JACK_NO_AUDIO_RESERVATION=1
  jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 480 >"$dir/server.log" 2>&1 &
  _server_pids+=($!)
  if ! _wait_for 10 jack_lsp; then
    echo "servers: JACK did not start; see $dir/server.log" >&2
    return 1
  fi
}

start_secret_service() {
  local dir=$PELLUCAST_RUN/secrets
  mkdir -p "$dir/home" "$dir/data" "$dir/runtime"
  chmod 700 "$dir/runtime"
  local out
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$dir/bus")
  export DBUS_SESSION_BUS_ADDRESS=$(printf '%s\n' "$out" | sed -n 1p)
  _server_pids+=($(printf '%s\n' "$out" | sed -n 2p))
  export PELLUCAST_KEYRING_HOME=$dir/home
  # The keyring keeps its files in the private home; the test password unlocks the login keyring.
  out=$(printf '%s' "pellucast-test-password" | HOME=$dir/home XDG_DATA_HOME=$dir/data XDG_RUNTIME_DIR=$dir/runtime \
        gnome-keyring-daemon --unlock --components=secrets 2>"$dir/keyring.log")
  local pid
  pid=$(printf '%s\n' "$out" | sed -n 's/^GNOME_KEYRING_PID=//p')
  [ -n "$pid" ] && _server_pids+=("$pid")
  export PELLUCAST_SECRET_SERVICE=1
  if ! _wait_for 10 secret-tool search --all pellucast-probe none; then
    :  # an empty search exits non-zero; the bus answering is what matters
  fi
}

start_servers() {
  start_pulse && start_jack && start_secret_service
}

stop_servers() {
  local pid
  for pid in "${_server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${_server_pids[@]}"; do
    # JACK takes over a second to stop; do not leave it behind.
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  _server_pids=()
  [ -n "${PELLUCAST_RUN:-}" ] && rm -rf "$PELLUCAST_RUN"
}
