# Starting Debian's Prometheus for a test: its binary with a configuration of the test's, storage
# in the test's directory, listening on a free loopback port; stopped by its PID.
# Sourced after common.sh and services.sh.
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
    started_pids+=($!)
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
# for Prometheus to give that answer (tests/metrics/await_prometheus.py) and prints it.
await_query() {
    python3 "$top/tests/metrics/await_prometheus.py" "$prometheus_url" "$@"
}
