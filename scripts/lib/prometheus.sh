# Starting Debian's Prometheus for a test: its binary with a configuration of the test's, storage
# in the test's directory, listening on a free loopback port; stopped by its PID. And the
# Prometheus server of docs/monitoring.md in a root of its own. Sourced after common.sh and
# services.sh (and root.sh and fleet.sh for the server root).
# shellcheck shell=bash
# A library: its variables are set and read by the scripts that source it, which shellcheck
# cannot see from this file alone.
# shellcheck disable=SC2034,SC2154

# Starts Prometheus with the configuration $1 and data in $2; sets prometheus_url once it is
# ready to answer queries.
start_prometheus() {
    prometheus_config=$1 prometheus_data=$2
    mkdir -p "$prometheus_data"
    start_on_free_ports launch_prometheus 1 "$prometheus_data/prometheus.log" || return 1
    prometheus_url=http://127.0.0.1:${started_ports[0]}
    local deadline=$((SECONDS + 30))
    until curl -sf --max-time 2 "$prometheus_url/-/ready" >/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || { cat "$prometheus_data/prometheus.log" >&2; return 1; }
        sleep 0.1
    done
}

launch_prometheus() {
    prometheus --config.file="$prometheus_config" --storage.tsdb.path="$prometheus_data" \
        --web.listen-address="127.0.0.1:$1" 2>>"$prometheus_data/prometheus.log" &
    remember_started $!
    prometheus_pid=$!
    wait_for_port $! "$1" || { drop_last_started; return 1; }
}

# Stops the started process $1 and forgets it, so that stop_started leaves it alone.
stop_started_pid() {
    stop_and_reap "$1"
    local kept=() pid
    for pid in "${started_pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    started_pids=("${kept[@]}")
}

# Stops the Prometheus started last.
stop_prometheus() {
    stop_started_pid "$prometheus_pid"
}

# await_query QUERY SECONDS value WANTED | await_query QUERY SECONDS label NAME WANTED: waits
# for Prometheus to give that answer (tests/metrics/await_prometheus.py) and prints it; asked
# through prometheus_in, a command prefix (in_hub: Prometheus in the fleet's hub namespace).
prometheus_in=()
await_query() {
    "${prometheus_in[@]}" python3 "$top/tests/metrics/await_prometheus.py" "$prometheus_url" "$@"
}

# The Prometheus server of docs/monitoring.md: a brand-new bookworm root (root.sh's mirror) in
# the fleet's hub namespace (fleet.sh), which holds no device package. Sets server_root.
server_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# make_server_root DIR LOG: debootstrap's minbase in DIR, with its own /proc, the host's name
# servers (for apt) and an /etc/hosts for localhost.
make_server_root() {
    server_root=$1
    # The root's / as a machine's: mktemp's 700 would keep the servers' own user out of it.
    chmod 755 "$server_root"
    debootstrap --variant=minbase bookworm "$server_root" "$(apt_mirror)" >>"$2" 2>&1 ||
        { tail -20 "$2" >&2; return 1; }
    mount -t proc proc "$server_root/proc"
    cp /etc/resolv.conf "$server_root/etc/resolv.conf"
    # The packages are installed over the host's network, where a service their scripts start
    # would listen on the host's ports: none starts. The servers are started by the guide's
    # commands, in the hub's network.
    printf '#!/bin/sh\nexit 101\n' >"$server_root/usr/sbin/policy-rc.d"
    chmod 755 "$server_root/usr/sbin/policy-rc.d"
    # As Debian's installer writes it; debootstrap writes none.
    [ -s "$server_root/etc/hosts" ] ||
        printf '%s\n' "127.0.0.1 localhost" "::1 localhost ip6-localhost ip6-loopback" \
            >"$server_root/etc/hosts"
    server_online=(chroot "$server_root" env -i PATH="$server_path" HOME=/root LANG=C.UTF-8
        sh -c 'cd /root && exec "$@"' sh)
    server_run=(nsenter --net="/proc/$hub_pid/ns/net" "${server_online[@]}")
}

# server_online: the command prefix that runs a command in the server root as root, with a
# clean environment, in root's home directory, on the host's network (apt); server_run the same
# in the hub's network, where the devices are. Both set by make_server_root.
server_online=()
server_run=()
