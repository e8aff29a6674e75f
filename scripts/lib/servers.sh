# Private test servers: a PulseAudio server with a null sink (its monitor is the default source),
# a JACK server on the dummy driver, and a Secret Service on a private D-Bus session; on demand a
# PipeWire with the same sinks (start_pipewire).
# Everything lives under $PELLUCAST_RUN (a temporary folder); nothing touches a server the
# user runs. Source this file, call start_servers, and trap stop_servers on EXIT.

PELLUCAST_RUN=${PELLUCAST_RUN:-$(mktemp -d /tmp/pellucast-test.XXXXXX)}
export PELLUCAST_RUN
_server_pids=()
_servers_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

_wait_for() {  # _wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}

# start_pulse [SINKS]: a private PulseAudio with null sinks named and described as given (devices
# "s" and "Monitor of s"), or the one "pellucast_null" ("Null Output") of the tests; the first is
# the default sink and its monitor the default source. start_pipewire [SINKS]: the same on a
# private PipeWire (pipewire, wireplumber and pipewire-pulse on a D-Bus session of their own).
# Each exports PULSE_SERVER, PELLUCAST_PULSE_SINK (the default sink) and PELLUCAST_SOUND_SERVER
# (pulseaudio or pipewire, which the Java tests read); PELLUCAST_PULSEAUDIO_SERVER and
# PELLUCAST_PIPEWIRE_SERVER keep each one's address when both run.
start_pulse() {
  _start_sound_server pulseaudio "$PELLUCAST_RUN/pulse" "${1:-}" && export PELLUCAST_PULSEAUDIO_SERVER=$PULSE_SERVER
}

start_pipewire() {
  _start_sound_server pipewire "$PELLUCAST_RUN/pipewire" "${1:-}" && export PELLUCAST_PIPEWIRE_SERVER=$PULSE_SERVER
}

_start_sound_server() {  # KIND DIR [SINKS]
  local kind=$1 dir=$2 sinks=(${3:-}) pids
  # Described as PulseAudio describes a null sink, so that both servers list the same names.
  [ ${#sinks[@]} -gt 0 ] || sinks=("pellucast_null=Null Output")
  pids=$("$_servers_lib/sound-server" "$kind" "$dir" "${sinks[@]}") || {
    echo "servers: $kind did not start; see $dir" >&2
    return 1
  }
  _server_pids+=($pids)
  export PULSE_SERVER=unix:$dir/native
  export PELLUCAST_PULSE_SINK=${sinks[0]%%=*}
  export PELLUCAST_SOUND_SERVER=$kind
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
  # A bus of our own configuration: it has no service files, so nothing on it can be
  # activated (the system's session files would start a keyring in the user's home).
  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  local out
  out=$(dbus-daemon --config-file="$dir/bus.conf" --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS=$(printf '%s\n' "$out" | sed -n 1p)
  _server_pids+=($(printf '%s\n' "$out" | sed -n 2p))
  export PELLUCAST_KEYRING_HOME=$dir/home
  # The test password creates and unlocks the login keyring (the default collection) in the
  # private home; the storage tests use it again to unlock after locking. In the foreground the
  # daemon's pid is ours to stop (daemonized, it prints none).
  export PELLUCAST_KEYRING_PASSWORD=pellucast-test-password
  printf '%s' "$PELLUCAST_KEYRING_PASSWORD" | HOME=$dir/home XDG_DATA_HOME=$dir/data XDG_RUNTIME_DIR=$dir/runtime \
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$dir/keyring.log" 2>&1 &
  _server_pids+=($!)
  if ! _wait_for 10 _secret_service_ready; then
    echo "servers: the Secret Service did not start; see $dir/keyring.log" >&2
    return 1
  fi
  export PELLUCAST_SECRET_SERVICE=1
}

_secret_service_ready() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true' &&
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default | grep -q 'collection/login'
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
