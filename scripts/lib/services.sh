# Starting and stopping a private bus and the stream simulator. Every process started is
# remembered by its PID and its start time, and stopped exactly: never by name, and never a PID
# the kernel has since given to another process (on a busy machine the PID space wraps within a
# minute, so a PID alone names a process only while it runs).
# shellcheck shell=bash
# A library: its variables are set and read by the scripts that source it, which shellcheck
# cannot see from this file alone.
# shellcheck disable=SC2034,SC2154

started_pids=()
# The start time of each process in started_pids, by PID (for a process group, its leader's).
declare -gA started_since=()

# remember_started PID: records a process just started (given as -PID, the process group it
# leads), for stop_started. Called right after starting it, while it cannot have been replaced.
remember_started() {
    local pid=${1#-}
    read_start_time "$pid" && started_since[$pid]=$REPLY || started_since[$pid]=gone
    started_pids+=("$1")
}

# read_start_time PID: sets REPLY to the process's start time (clock ticks after boot, field 22
# of its stat; with the PID it names one process for the machine's uptime); fails when there is
# no such process. No subshell: the fleet reads thousands of these.
read_start_time() {
    local stat fields
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    read -r -a fields <<<"${stat##*) }"
    REPLY=${fields[19]}
}

# True while PID $1 still names the process started under it (remembered with remember_started,
# or seen with start time $2): it exists and started when that one did.
same_process() {
    local since=${2:-${started_since[$1]:-}}
    read_start_time "$1" || return 1
    [ "$REPLY" = "$since" ]
}

# signal_seen SIGNAL "PID START"...: sends SIGNAL to each process that still has the start time
# it was seen with (a PID found in a scan of /proc may be free, or another's, a moment later).
signal_seen() {
    local signal=$1 entry
    shift
    for entry in "$@"; do
        # shellcheck disable=SC2086 # "PID START" splits in two on purpose
        set -- $entry
        # It may end between the check and the signal: not an error, under set -e either.
        if same_process "$1" "$2"; then kill -"$signal" "$1" 2>/dev/null || true; fi
    done
    return 0
}

stop_started() {
    local i pid
    # Newest first, so the simulator leaves the bus before the bus goes away.
    for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
        stop_and_reap "${started_pids[i]}"
    done
    started_pids=()
    started_since=()
    if [ -n "${work_dir:-}" ]; then rm -rf "$work_dir"; fi
}

# True while process $1 exists and has not exited (a zombie, exited but not yet reaped, has).
process_running() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# True while started process $1 runs and is still the one started under that PID.
started_running() {
    same_process "$1" && process_running "$1"
}

# True while the process group led by started process $1 has a running member and the group is
# still the one started: its leader is the process started, or has gone (the kernel gives no new
# process a PID that still numbers a group), so a leader with another start time means the group
# emptied and the number went to someone else.
started_group_running() {
    if read_start_time "$1" && [ "$REPLY" != "${started_since[$1]:-}" ]; then
        return 1
    fi
    group_running "$1"
}

# Prints PID and command line of each running process of group $1.
list_group() {
    local stat_file stat fields pid
    for stat_file in /proc/[0-9]*/stat; do
        read -r stat 2>/dev/null <"$stat_file" || continue
        # After the command name: state, parent, process group.
        read -r -a fields <<<"${stat##*) }"
        [ "${fields[2]}" = "$1" ] && [ "${fields[0]}" != Z ] || continue
        pid=${stat_file#/proc/}
        pid=${pid%/stat}
        printf '  %s %s\n' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    done
}

# True while any process of group $1 is running.
group_running() {
    [ -n "$(list_group "$1")" ]
}

# Stops one started process (or, given a negative number, a process group) and waits until it
# has really exited: SIGTERM, up to 10 s, then SIGKILL. `wait` alone is not enough: a process
# substitution's PID is not always a child that bash waits for. A process that is no longer the
# one started (it exited, and its PID may name another now) is left alone. A process found rather
# than started is named by the start time it was seen with, $2.
stop_and_reap() {
    local target=$1 pid=${1#-} running=started_running deadline
    [ "$target" != "$pid" ] && running=started_group_running
    [ -z "${2:-}" ] || started_since[$pid]=$2
    "$running" "$pid" || { reap_started "$pid"; return 0; }
    kill -- "$target" 2>/dev/null || true
    deadline=$((SECONDS + 10))
    while "$running" "$pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
    if "$running" "$pid"; then
        echo "PID $pid did not stop on SIGTERM; killing it" >&2
        kill -KILL -- "$target" 2>/dev/null || true
        deadline=$((SECONDS + 5))
        while "$running" "$pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
    fi
    reap_started "$pid"
}

# Reaps started process $1 when it is our child; harmless otherwise. Not when its PID names
# another process now: that may be a child of ours too, and `wait` would wait for it.
reap_started() {
    if ! read_start_time "$1" || [ "$REPLY" = "${started_since[$1]:-}" ]; then
        wait "$1" 2>/dev/null || true
    fi
}

# Starts a dbus-daemon on a socket in $work_dir (with $bus_config, when set, instead of the
# open test configuration); sets bus_address.
start_private_bus() {
    work_dir=${work_dir:-$(mktemp -d /tmp/stream-status.XXXXXX)}
    exec {bus_fd}< <(exec dbus-daemon --nofork --config-file="${bus_config:-$top/tests/support/private-bus.conf}" \
        --address="unix:dir=$work_dir" --print-address=1 \
        2>"$work_dir/bus.log")
    remember_started $!
    # The daemon prints its address once it listens: read it rather than sleeping.
    IFS= read -r -t 10 -u "$bus_fd" bus_address || { echo "dbus-daemon did not start" >&2; return 1; }
}

# Starts the simulator on the private bus with the given arguments; waits for its ready line.
# Sets sim_pid (SIGHUP makes it reload its fixture).
start_simulator() {
    exec {sim_fd}< <(exec "$build_dir/tools/stream-simulator/stream-simulator" \
        --address "$bus_address" "$@")
    sim_pid=$!
    remember_started "$sim_pid"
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

# Prints a port on 127.0.0.1 that nothing listens on right now. Nothing holds it for the caller:
# a server started on it may still lose it to another one, so callers retry on a failed start.
free_port() {
    local port
    while :; do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        port_taken "$port" || break
    done
    echo "$port"
}

# True when process $1 itself holds a listening TCP socket on port $2 (from /proc, so a server
# that lost the port to another one is not mistaken for a started one).
listens_on() {
    local pid=$1 port inode fd
    port=$(printf '%04X' "$2")
    for inode in $(awk -v port=":$port" 'substr($2, length($2) - 4) == port && $4 == "0A" { print $10 }'         /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
        for fd in /proc/"$pid"/fd/*; do
            [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
        done
    done
    return 1
}

# Waits until the server started as PID $1 listens on port $2; fails at once when it exits (a
# bad config, the port taken after all) and after 10 s otherwise.
wait_for_port() {
    local pid=$1 port=$2 deadline=$((SECONDS + 10))
    while ! listens_on "$pid" "$port"; do
        process_running "$pid" || return 1
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

# Runs "$1 PORT..." with $2 distinct free ports until it starts a server, trying other ports up
# to four times when it could not take them. Sets started_ports; on failure shows the server's
# logs, $3 and on.
start_on_free_ports() {
    local starter=$1 count=$2 attempt port
    shift 2
    for attempt in 1 2 3 4 5; do
        started_ports=()
        while [ ${#started_ports[@]} -lt "$count" ]; do
            port=$(free_port)
            [[ " ${started_ports[*]} " == *" $port "* ]] || started_ports+=("$port")
        done
        "$starter" "${started_ports[@]}" && return 0
        say "could not start on port(s) ${started_ports[*]} (attempt $attempt); trying others"
    done
    echo "$starter: the server did not start; its logs:" >&2
    cat "$@" >&2
    return 1
}

# Runs "$1 PORT" to start a server on port $2, or with $2 = 0 on a free one (as
# start_on_free_ports). Sets started_port; on failure shows the server's log, $3.
start_on_port() {
    local starter=$1 wanted=$2 log=$3
    if [ "$wanted" = 0 ]; then
        start_on_free_ports "$starter" 1 "$log" || return 1
        started_port=${started_ports[0]}
        return 0
    fi
    if port_taken "$wanted"; then
        echo "port $wanted on 127.0.0.1 is taken; choose another with --port (0: any free one)" >&2
        return 1
    fi
    if ! "$starter" "$wanted"; then
        echo "$starter: the server did not start; its log, $log:" >&2
        cat "$log" >&2
        return 1
    fi
    started_port=$wanted
}

# Stops the most recently started process and forgets it (a server that failed to start).
drop_last_started() {
    local last=${started_pids[-1]}
    stop_and_reap "$last"
    unset 'started_pids[-1]' "started_since[${last#-}]"
}

# Starts lighttpd with deploy/lighttpd/demo.conf on 127.0.0.1:$1 (0: a free port), serving the
# built programs (the API, and the metrics at /metrics) against the private bus and the status
# page from web/ (or $web_dir, a copy a server run as another user can read); sets lighttpd_port.
# Further arguments are lines of lighttpd configuration the demo's configuration includes at its
# end (the tests add routes with them). Its log is $work_dir/lighttpd-error.log.
start_lighttpd() {
    local wanted=$1
    shift
    printf '%s\n' "$@" >"$work_dir/extra.conf"
    start_on_port launch_lighttpd "$wanted" "$work_dir/lighttpd-error.log" || return 1
    lighttpd_port=$started_port
}

launch_lighttpd() {
    STREAM_STATUS_PROGRAM=$build_dir/stream-status.cgi STREAM_STATUS_PORT=$1 \
        STREAM_STATUS_METRICS=$build_dir/stream-metrics.cgi \
        STREAM_STATUS_RUN_DIR=$work_dir STREAM_STATUS_BUS=$bus_address STREAM_STATUS_WEB=${web_dir:-$top/web} \
        lighttpd -D -f "$top/deploy/lighttpd/demo.conf" 2>>"$work_dir/lighttpd-error.log" &
    remember_started $!
    wait_for_port $! "$1" || { drop_last_started; return 1; }
}

# Starts fcgiwrap and nginx on 127.0.0.1:$1 (0: a free port) with
# deploy/nginx/stream-status-params.conf, serving the built program against the private bus; for
# the tests only. Further arguments are nginx directives added to the server block. Sets
# nginx_port. Logs: $work_dir/nginx/error.log and $work_dir/fcgiwrap.log.
start_nginx() {
    local wanted=$1
    shift
    nginx_dir=$work_dir/nginx nginx_socket=$work_dir/fcgiwrap.sock
    nginx_extra=$(printf '%s\n' "$@")
    mkdir -p "$nginx_dir"
    # fcgiwrap's prefork children outlive their parent: it gets a process group of its own,
    # stopped as a whole.
    setsid fcgiwrap -c 4 -s "unix:$nginx_socket" 2>>"$work_dir/fcgiwrap.log" &
    remember_started -$!
    local deadline=$((SECONDS + 10))
    until [ -S "$nginx_socket" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "fcgiwrap did not start" >&2; return 1; }
        sleep 0.05
    done
    start_on_port launch_nginx "$wanted" "$nginx_dir/error.log" || return 1
    nginx_port=$started_port
}

launch_nginx() {
    local port=$1 dir=$nginx_dir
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
            fastcgi_pass unix:$nginx_socket;
        }
        $nginx_extra
    }
}
CONF
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
    remember_started $!
    wait_for_port $! "$port" || { drop_last_started; return 1; }
}
