# Starting and stopping a private bus and the stream simulator; every PID is remembered and
# stopped exactly, never by name.
# shellcheck shell=bash

started_pids=()

stop_started() {
    local i pid
    # Newest first, so the simulator leaves the bus before the bus goes away.
    for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
        pid=${started_pids[i]}
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    started_pids=()
    [ -n "${work_dir:-}" ] && rm -rf "$work_dir"
}

# Starts a dbus-daemon on a socket in $work_dir; sets bus_address.
start_private_bus() {
    work_dir=${work_dir:-$(mktemp -d /tmp/stream-status.XXXXXX)}
    cat >"$work_dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work_dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    exec {bus_fd}< <(exec dbus-daemon --nofork --config-file="$work_dir/bus.conf" --print-address=1 \
        2>"$work_dir/bus.log")
    started_pids+=($!)
    # The daemon prints its address once it listens: read it rather than sleeping.
    IFS= read -r -t 10 -u "$bus_fd" bus_address || { echo "dbus-daemon did not start" >&2; return 1; }
}

# Starts the simulator on the private bus with the given arguments; waits for its ready line.
start_simulator() {
    exec {sim_fd}< <(exec "$build_dir/tools/stream-simulator/stream-simulator" \
        --address "$bus_address" "$@")
    started_pids+=($!)
    local line
    IFS= read -r -t 60 -u "$sim_fd" line || { echo "the simulator did not start" >&2; return 1; }
    case "$line" in *ready*) ;; *) echo "simulator: $line" >&2; return 1 ;; esac
}

# Runs the CGI program once as a web server would: body on stdin, CGI environment.
run_cgi() {
    local body=$1
    printf '%s' "$body" | env -i DBUS_SYSTEM_BUS_ADDRESS="$bus_address" REQUEST_METHOD=POST \
        CONTENT_LENGTH=${#body} CONTENT_TYPE=application/json GATEWAY_INTERFACE=CGI/1.1 \
        "$build_dir/stream-status.cgi"
}
