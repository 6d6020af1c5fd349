#!/bin/sh
# A private message bus with a stand-in RealtimeKit service on it, for the
# tests of real-time promotion (DBUS_SYSTEM_BUS_ADDRESS names the bus).
# "start DIR" starts both and waits until the service owns its name; "stop
# DIR" ends both by their pids and removes DIR. The service refuses while
# DIR/refuse exists and logs every request to DIR/requests.
set -eu
action=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../tools/test-support/stop_pid_file.sh"

stop_one() { stop_pid_file "$dir/$1"; }

case "$action" in
  start)
    stop_one service.pid
    stop_one bus.pid
    rm -rf "$dir"
    mkdir -p "$dir"
    if ! command -v dbus-daemon >/dev/null 2>&1; then
      echo "dbus-daemon is not installed" >"$dir/skip"
      exit 0
    fi
    if ! /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null; then
      echo "python3-dbus or python3-gi is not installed" >"$dir/skip"
      exit 0
    fi
    cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
    timeout 3600 dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile </dev/null >"$dir/bus.log" 2>&1 &
    echo $! >"$dir/bus.pid"
    for _ in $(seq 100); do
      [ -S "$dir/bus" ] && break
      sleep 0.1
    done
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" timeout 3600 /usr/bin/python3 "$here/fake_realtimekit.py" "$dir" \
      </dev/null >"$dir/service.log" 2>&1 &
    echo $! >"$dir/service.pid"
    for _ in $(seq 100); do
      if [ -f "$dir/ready" ]; then
        echo "RealtimeKit stand-in on unix:path=$dir/bus"
        exit 0
      fi
      sleep 0.1
    done
    echo "the RealtimeKit stand-in did not start:" >&2
    cat "$dir/bus.log" "$dir/service.log" >&2
    stop_one service.pid
    stop_one bus.pid
    exit 1
    ;;
  stop)
    stop_one service.pid
    stop_one bus.pid
    rm -rf "$dir"
    ;;
esac
