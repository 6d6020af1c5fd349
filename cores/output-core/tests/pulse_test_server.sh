#!/bin/sh
# A PulseAudio server with a null sink on a private socket, for the tests
# that need a clocked ALSA device ({ type pulse } with PULSE_SERVER naming
# the socket). "start DIR" starts it and waits for its socket; "stop DIR"
# ends it by its pid and removes DIR. Where PulseAudio or its ALSA plugin is
# not installed, start writes the reason to DIR/skip and the tests skip.
set -eu
action=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../tools/test-support/stop_pid_file.sh"

stop_server() { stop_pid_file "$dir/pid"; }

case "$action" in
  start)
    stop_server
    rm -rf "$dir"
    mkdir -p "$dir/home" "$dir/run" "$dir/config" "$dir/state"
    if ! command -v pulseaudio >/dev/null 2>&1; then
      echo "pulseaudio is not installed (scripts/setup installs it only where no sound server is installed)" >"$dir/skip"
      exit 0
    fi
    plugin=
    for libdir in /usr/lib/*/alsa-lib /usr/lib/alsa-lib /usr/lib64/alsa-lib; do
      if [ -e "$libdir/libasound_module_pcm_pulse.so" ]; then plugin=yes; fi
    done
    if [ -z "$plugin" ]; then
      echo "the ALSA pulse plugin (libasound2-plugins) is not installed" >"$dir/skip"
      exit 0
    fi
    # Its own home, runtime and state directories; no default script, so
    # only the null sink and the socket are loaded. A time limit ends a
    # server whose stop never comes.
    HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" \
      PULSE_RUNTIME_PATH="$dir/run/pulse" PULSE_STATE_PATH="$dir/state" \
      timeout 3600 pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
      -L module-null-sink -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
      </dev/null >"$dir/log" 2>&1 &
    echo $! >"$dir/pid"
    for _ in $(seq 100); do
      if [ -S "$dir/native" ]; then
        echo "PulseAudio test server on unix:$dir/native"
        exit 0
      fi
      sleep 0.1
    done
    echo "the PulseAudio test server did not start:" >&2
    cat "$dir/log" >&2
    stop_server
    exit 1
    ;;
  stop)
    stop_server
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
