#!/usr/bin/env bash
# The monitoring pair of docs/monitoring.md: two Prometheus servers, each its own replica, both
# sending to two Alertmanagers clustered over TLS gossip with a CA of their own, the HTTP ports
# behind TLS and a login; one simulated device (the shipped bus policy, the simulator, the
# device's lighttpd, /metrics to the scraper's certificate alone). A stream the checks refuse
# brings exactly one notification (and one resolved) with one Prometheus, one Alertmanager and
# one of each stopped, and once all are back; a single server of each loses it; peers with
# another CA, no client certificate or no TLS cannot join (tests/metrics/failover_test.py).
# Needs: root; device servers, prometheus, prometheus-alertmanager, apache2-utils; 5 min.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/device.sh"
source "$top/scripts/lib/prometheus.sh"
run_as_root_or_sudo "$@"

ensure_packages "${build_packages[@]}" "${test_packages[@]}" "${device_packages[@]}" curl \
    prometheus prometheus-alertmanager apache2-utils
build_targets="stream-status.cgi stream-metrics.cgi stream-simulator" build_program >/dev/null
trap stop_started EXIT
trap 'exit 130' INT TERM

start_system_like_bus "$top/deploy/dbus/stream-status.conf"
fixture=$work_dir/streams.json
cp "$top/examples/streams.json" "$fixture"
start_simulator "$fixture"
make_device_files
start_device_lighttpd
say "the device's lighttpd on https :$lighttpd_https_port; the pair in $work_dir/pair"
mkdir -p "$work_dir/pair"
timeout 900 python3 "$top/tests/metrics/failover_test.py" "$work_dir/pair" \
    "127.0.0.1:$lighttpd_https_port" "$device_dir/stream-status.crt" "$scrape_dir/scraper.crt" \
    "$scrape_dir/scraper.key" "$fixture" "$sim_pid"
echo "failover stage passed"
