#!/usr/bin/env bash
# The fleet console in a real browser: five simulated devices (scripts/lib/fleet.sh, each in
# namespaces of its own with its own fixture), one with its streaming service stopped, one with
# its system bus stopped, scraped
# every 5 s by Debian's Prometheus with the shipped job and rules and the console installed by
# docs/monitoring.md's own block; headless Chromium (tests/metrics/console_test.py) finds every
# device's row with what the device reports and the graphs drawn, with no error in its console
# and no request refused; then one device's web server stops, and the page shows it down within
# two scrapes, its own page the alert with its cause. Bounded in time; stops what it started.
# Needs: root; the device servers, prometheus, chromium, chromium-driver, python3-selenium; netns; about 50 s.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/device.sh"
source "$top/scripts/lib/prometheus.sh"
source "$top/scripts/lib/fleet.sh"
run_as_root_or_sudo "$@"

ensure_packages "${build_packages[@]}" "${test_packages[@]}" "${device_packages[@]}" curl \
    prometheus chromium chromium-driver python3-selenium
build_targets="stream-status.cgi stream-metrics.cgi stream-simulator" build_program >/dev/null

rules=$top/deploy/prometheus/stream-status-rules.yml
library=$top/deploy/prometheus/console_libraries/stream-status.lib
say "every alert of the rules has its cause in the console's library"
for alert in $(sed -n 's/^ *- alert: *//p' "$rules"); do
    grep -qF "eq . \"$alert\"" "$library" ||
        { echo "$library: no cause for the alert $alert" >&2; exit 1; }
done

work_dir=$(mktemp -d /tmp/stream-status-console.XXXXXX)
chmod 755 "$work_dir"
finish() {
    local status=$?
    set +e
    [ "$status" -eq 0 ] || tail -n 20 "$work_dir/prometheus.log" >&2 2>/dev/null
    fleet_down
    stop_started
}
trap finish EXIT
trap 'exit 130' INT TERM

# Each device: its name, its state once it is up, and its streams (a fixture made from
# examples/streams.json: NAME*COUNT of its streams, none for an empty list), so that no two
# rows read alike.
devices=(
    "camera-gate.example.net running audio_out_1*1,video_out_1*1,metadata_out_1*1,audio_in_1*1"
    "camera-yard.example.net running video_out_1*3,audio_in_1*2"
    "camera-dock.example.net stopped video_out_1*2"
    "camera-roof.example.net running metadata_out_1*1,audio_in_1*1"
    "camera-mast.example.net bus video_out_1*1"
)
interval=5
fleet_hub_up "$work_dir/fleet"
fleet_ca_home=$work_dir/ca fleet_ca_run=(env -C "$work_dir/ca")
mkdir -p "$fleet_ca_home"
fleet_ca_up "$work_dir/ca.log"
specs=()
for row in "${devices[@]}"; do
    read -r name state streams <<<"$row"
    fleet_fixture=$work_dir/$name.json
    python3 - "$top/examples/streams.json" "$fleet_fixture" "$streams" <<'FIXTURE'
import json, sys
examples = json.load(open(sys.argv[1]))
by_name = {s["name"]: s for s in examples["streams"]}
streams, id = [], 0
for item in filter(None, sys.argv[3].split(",")):
    name, count = item.split("*")
    for n in range(int(count)):
        id += 1
        properties = dict(by_name[name]["properties"], id=id, path=f"/media/{name}-{n}")
        streams.append({"name": f"{name}_{n}", "properties": properties})
json.dump(dict(examples, streams=streams), open(sys.argv[2], "w"))
FIXTURE
    chmod 644 "$fleet_fixture"
    fleet_device_up "$name"
    [ "$state" != stopped ] || fleet_fault "$name" service-stopped
    [ "$state" != bus ] || fleet_fault "$name" bus-stopped
    specs+=("$name=$state:$fleet_fixture")
done
say "${#fleet_devices[@]} devices on $fleet_bridge"

# The shipped devices' job and rules with the fleet's files, every 5 s, the alerts' waits
# shortened; no Alertmanager (the console reads Prometheus's own ALERTS series).
etc=$work_dir/etc
mkdir -p "$etc/stream-status-devices" "$work_dir/prometheus"
devices_job_end="  # Each device's HTTPS certificate,"
sed "/^$devices_job_end/,\$d" "$top/deploy/prometheus/prometheus.yml" >"$etc/shipped-prometheus.yml"
python3 "$top/tests/device/render_config.py" "$etc/shipped-prometheus.yml" "$etc/prometheus.yml" \
    'targets: ["127.0.0.1:9093"]' 'targets: []' /etc/prometheus "$etc" \
    "scrape_interval: 1m" "scrape_interval: ${interval}s" \
    "evaluation_interval: 1m" "evaluation_interval: ${interval}s" \
    "scrape_timeout: 40s" "scrape_timeout: ${interval}s"
python3 "$top/tests/device/render_config.py" "$rules" "$etc/stream-status-rules.yml" \
    "for: 5m" "for: 10s"
: >"$etc/server-login.password"
fleet_scraper_certificate "$work_dir/ca.log" "$etc" "$fleet_ca_home" env -C "$fleet_ca_home"
cp "$fleet_ca_home/fleet-ca/ca.crt" "$etc/stream-status-ca.crt"
printf -- '- targets: [%s]\n' "$(printf '"%s:443", ' "${fleet_devices[@]}" | sed 's/, $//')" \
    >"$etc/stream-status-devices/site.yml"
{ echo "127.0.0.1 localhost"; fleet_hosts; } >"$etc/hosts"
promtool check config "$etc/prometheus.yml" >/dev/null

# The console as the guide installs it, from the source tree copied as it says.
mkdir -p "$work_dir/server/stream-status"
cp -r "$top/deploy/prometheus" "$work_dir/server/stream-status/"
run_doc_blocks "$top/docs/monitoring.md" "server-consoles /etc/prometheus=$etc" \
    "$work_dir/server.log" env -C "$work_dir/server"

# In the hub, with the fleet's hosts file as /etc/hosts (a mount namespace of its own; where
# the machine has no /etc/hosts, over a copy of its /etc), as scripts/fleet runs its servers.
in_hub_with_hosts=(nsenter --net="/proc/$hub_pid/ns/net" unshare --mount sh -c
    'if [ -e /etc/hosts ]; then mount --bind "$0" /etc/hosts
     else etc=$(mktemp -d "$0.etc.XXXXXX") && cp -a /etc/. "$etc/" && cp "$0" "$etc/hosts" &&
         mount --bind "$etc" /etc; fi && exec "$@"' "$etc/hosts")
# A day of the fleet's past, for graphs of a day (test data: Prometheus keeps what it is given).
history_specs=()
for spec in "${specs[@]}"; do history_specs+=("${spec%%=*}=${spec#*:}"); done
python3 "$top/tests/metrics/fleet_history.py" "$work_dir/history.om" "$(date +%s)" \
    "${history_specs[@]}"
promtool tsdb create-blocks-from openmetrics -q "$work_dir/history.om" "$work_dir/prometheus" \
    >"$work_dir/history.log" 2>&1 || { tail -n 20 "$work_dir/history.log" >&2; exit 1; }
"${in_hub_with_hosts[@]}" prometheus --config.file="$etc/prometheus.yml" \
    --storage.tsdb.path="$work_dir/prometheus" --web.listen-address=127.0.0.1:9090 \
    --web.console.templates="$etc/consoles" --web.console.libraries="$etc/console_libraries" \
    2>"$work_dir/prometheus.log" &
remember_started $!
prometheus_url=http://127.0.0.1:9090 prometheus_in=(in_hub)
in_hub curl -fs --retry 30 --retry-connrefused --retry-delay 1 -o /dev/null \
    "$prometheus_url/-/ready"
await_query 'count(up{job="stream-status"} == 1)' 60 value "${#fleet_devices[@]}" >/dev/null
await_query 'count(stream_status_service_running{job="stream-status"} == 0)' 30 value 1 >/dev/null
await_query 'count(stream_status_bus_reached{job="stream-status"} == 0)' 30 value 1 >/dev/null

say "the console in headless Chromium"
started=$SECONDS
in_hub timeout 180 /usr/bin/python3 "$top/tests/metrics/console_test.py" shown "$prometheus_url" \
    "$work_dir" "$build_dir/fleet-console-shown.png" "${specs[@]}"

down_device=camera-yard.example.net
say "the web server of $down_device stopped: shown down within two scrapes ($((2 * interval)) s)"
fleet_fault "$down_device" web-server-stopped
faulted=$(date +%s.%N)
down_specs=()
for spec in "${specs[@]}"; do
    [ "${spec%%=*}" != "$down_device" ] || spec="$down_device=down:${spec#*:}"
    down_specs+=("$spec")
done
in_hub timeout 180 /usr/bin/python3 "$top/tests/metrics/console_test.py" down "$prometheus_url" \
    "$work_dir" "$build_dir/fleet-console.png" "$faulted" $((2 * interval)) "${down_specs[@]}"
echo "browser cases: $((SECONDS - started)) s; screenshots in $build_dir/fleet-console.png (the" \
    "guide's, one device down), fleet-console-shown.png and fleet-console-shown-device.png"
echo "fleet console stage passed"
