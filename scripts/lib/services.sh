# Starting and stopping a private bus and the stream simulator; every PID is remembered and
# stopped exactly, never by name.
# shellcheck shell=bash

started_pids=()

stop_started() {
    local i pid
    # Newest first, so the simulator leaves the bus before the bus goes away.
    for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
        # A negative entry is a process group (a server with worker processes of its own).
        pid=${started_pids[i]}
        kill -- "$pid" 2>/dev/null || true
        wait "${pid#-}" 2>/dev/null || true
    done
    started_pids=()
    [ -n "${work_dir:-}" ] && rm -rf "$work_dir"
}

# Starts a dbus-daemon on a socket in $work_dir (with $bus_config, when set, instead of the
# open test configuration); sets bus_address.
start_private_bus() {
    work_dir=${work_dir:-$(mktemp -d /tmp/stream-status.XXXXXX)}
    exec {bus_fd}< <(exec dbus-daemon --nofork --config-file="${bus_config:-$top/tests/support/private-bus.conf}" \
        --address="unix:dir=$work_dir" --print-address=1 \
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

# True when something already listens on 127.0.0.1:$1.
port_taken() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Waits until the server started as PID $1 accepts connections on 127.0.0.1:$2; fails at once
# when it exits (a bad config, the port taken after all) and after 10 s otherwise.
wait_for_port() {
    local pid=$1 port=$2 deadline=$((SECONDS + 10))
    while ! port_taken "$port"; do
        kill -0 "$pid" 2>/dev/null || return 1
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

# Starts lighttpd with deploy/lighttpd/demo.conf on 127.0.0.1:$1, serving the built program
# against the private bus. Further arguments are lines of lighttpd configuration the demo's
# configuration includes at its end (the tests add routes with them). Its log is $work_dir/lighttpd-error.log.
start_lighttpd() {
    local port=$1
    shift
    if port_taken "$port"; then
        echo "port $port on 127.0.0.1 is taken; choose another with --port" >&2
        return 1
    fi
    mkdir -p "$work_dir/htdocs"
    printf '%s\n' "$@" >"$work_dir/extra.conf"
    STREAM_STATUS_PROGRAM=$build_dir/stream-status.cgi STREAM_STATUS_PORT=$port \
        STREAM_STATUS_RUN_DIR=$work_dir STREAM_STATUS_BUS=$bus_address \
        lighttpd -D -f "$top/deploy/lighttpd/demo.conf" 2>>"$work_dir/lighttpd-error.log" &
    started_pids+=($!)
    wait_for_port $! "$port" || {
        echo "lighttpd did not start on 127.0.0.1:$port:" >&2
        cat "$work_dir/lighttpd-error.log" >&2
        return 1
    }
}

# Starts fcgiwrap and nginx on 127.0.0.1:$1 with deploy/nginx/stream-status-params.conf,
# serving the built program against the private bus; for the tests only. Further arguments
# are nginx directives added to the server block. Logs: $work_dir/nginx/error.log and
# $work_dir/fcgiwrap.log.
start_nginx() {
    local port=$1
    shift
    if port_taken "$port"; then
        echo "port $port on 127.0.0.1 is taken" >&2
        return 1
    fi
    local dir=$work_dir/nginx socket=$work_dir/fcgiwrap.sock
    mkdir -p "$dir"
    # fcgiwrap's prefork children outlive their parent: it gets a process group of its own,
    # stopped as a whole.
    setsid fcgiwrap -c 4 -s "unix:$socket" 2>>"$work_dir/fcgiwrap.log" &
    started_pids+=(-$!)
    local deadline=$((SECONDS + 10))
    until [ -S "$socket" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "fcgiwrap did not start" >&2; return 1; }
        sleep 0.05
    done
    # As root the workers would become nobody, who cannot reach the socket in the private
    # directory: they stay the user who started them, as lighttpd does in the demo.
    local user=
    [ "$(id -u)" -eq 0 ] && user="user root;"
    cat >"$dir/nginx.conf" <<CONF
# Written by scripts/lib/services.sh for the tests: loopback only, private bus.
daemon off;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
$user
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path $dir/body;
    fastcgi_temp_path $dir/fastcgi;
    proxy_temp_path $dir/proxy;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port;
        location = /api/stream-status.cgi {
            include $top/deploy/nginx/stream-status-params.conf;
            fastcgi_param SCRIPT_FILENAME $build_dir/stream-status.cgi;
            fastcgi_param DBUS_SYSTEM_BUS_ADDRESS $bus_address;
            fastcgi_pass unix:$socket;
        }
        $(printf '%s\n' "$@")
    }
}
CONF
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
    started_pids+=($!)
    wait_for_port $! "$port" || {
        echo "nginx did not start on 127.0.0.1:$port:" >&2
        cat "$dir/error.log" >&2
        return 1
    }
}
