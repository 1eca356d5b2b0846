#!/usr/bin/env bash
# The metrics end to end: stream-metrics.cgi behind the demo's lighttpd, serving as www-data, on a
# bus configured like the system bus with the shipped policy and the simulator, scraped by
# Debian's Prometheus; promtool on the expositions, the shipped configuration and the rules.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/device.sh"
source "$top/scripts/lib/prometheus.sh"
run_as_root_or_sudo "$@"

ensure_packages "${build_packages[@]}" "${test_packages[@]}" dbus-daemon lighttpd curl prometheus \
    python3 openssl
build_targets="stream-status.cgi stream-metrics.cgi stream-simulator metrics-exposition-sample" \
    build_program >/dev/null
trap stop_started EXIT

start_system_like_bus "$top/deploy/dbus/stream-status.conf"
bus_pid=${started_pids[-1]}

# The blocks of docs/monitoring.md marked for $1, with the replacements $2... it names.
doc_blocks() {
    local name=$1
    shift
    python3 "$top/tests/metrics/marked_blocks.py" "$top/docs/monitoring.md" "$name" "$@"
}
examples_in_doc=/usr/share/doc/stream-status/examples/prometheus

say "promtool: the shipped rules, and their unit tests as docs/monitoring.md runs them"
promtool check rules "$top/deploy/prometheus/stream-status-rules.yml"
bash -euo pipefail -c "$(doc_blocks rules "$examples_in_doc=$top/deploy/prometheus")"

say "docs/monitoring.md: the Prometheus server's files as it makes them"
fleet=$work_dir/fleet prometheus_etc=$work_dir/fleet/etc-prometheus
mkdir -p "$prometheus_etc"
# The devices' certificates, as the person setting up has them.
for device in device-1 device-2; do
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$device" \
        -keyout "$fleet/$device.key" -out "$fleet/$device.crt" 2>/dev/null
done
(cd "$fleet" && bash -euo pipefail -c "$(doc_blocks prometheus-files \
    "/etc/prometheus=$prometheus_etc" "$examples_in_doc=$top/deploy/prometheus")")
sed -i "s|/etc/prometheus|$prometheus_etc|g" "$prometheus_etc/prometheus.yml"
bash -euo pipefail -c "$(doc_blocks prometheus-check "/etc/prometheus=$prometheus_etc")"

fixture=$work_dir/streams.json
cp "$top/examples/streams.json" "$fixture"
start_simulator "$fixture"

# The programs where www-data can run them, and the exposition of what no bus can deliver.
install -m 755 -d "$work_dir/bin"
install -m 755 "$build_dir/stream-status.cgi" "$build_dir/stream-metrics.cgi" "$work_dir/bin/"
"$build_dir/tests/metrics/metrics-exposition-sample" >"$work_dir/hostile-sample.prom"
chmod 644 "$work_dir/hostile-sample.prom"
: >"$work_dir/lighttpd-error.log"
chown "$web_user:$web_user" "$work_dir/lighttpd-error.log"
build_dir=$work_dir/bin start_lighttpd 0 \
    "server.username = \"$web_user\"" "server.groupname = \"$web_user\"" \
    '$HTTP["url"] == "/hostile-sample" {' \
    "    alias.url += (\"/hostile-sample\" => \"$work_dir/hostile-sample.prom\")" '}'
demo_url=http://127.0.0.1:$lighttpd_port
say "the demo's lighttpd on :$lighttpd_port, serving as $web_user"

# The number of streams getAllStreams reports through the same server.
api_stream_count() {
    curl -sf --max-time 40 -d '{"apiVersion":"1.0","method":"getAllStreams"}' \
        "$demo_url/api/stream-status.cgi" |
        python3 -c 'import json, sys; print(len(json.load(sys.stdin)["data"]["streams"]))'
}

# Waits until getAllStreams reports $1 streams: the simulator has loaded its fixture.
await_api_count() {
    local deadline=$((SECONDS + 10))
    until [ "$(api_stream_count)" = "$1" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "getAllStreams never gave $1 streams" >&2; return 1; }
        sleep 0.1
    done
}

# The scrape of /metrics, checked by promtool; its body in $1.
checked_scrape() {
    curl -sf --max-time 40 "$demo_url/metrics" >"$1"
    promtool check metrics <"$1"
}

say "promtool check metrics: the demo fixture and the exposition of invalid UTF-8"
checked_scrape "$work_dir/demo.prom"
promtool check metrics <"$work_dir/hostile-sample.prom"

# The README's scrape is the demo's, but for the collection time.
python3 - "$top/README.md" "$work_dir/demo.prom" <<'CHECK'
import re, sys
readme, scrape = open(sys.argv[1]).read(), open(sys.argv[2]).read()
shown = readme.split("$ curl -s http://127.0.0.1:8080/metrics\n", 1)[1].split("```", 1)[0]
mask = lambda text: re.sub(r"(?m)^(stream_status_collect_seconds) [0-9.]+$", r"\1 T", text)
sys.exit(0 if mask(shown) == mask(scrape) else "README.md's scrape is not the demo's:\n" + scrape)
CHECK

# Test only: scrapes every second, so that each step below sees the next scrape at once.
quick=$work_dir/quick
mkdir -p "$quick"
cat >"$quick/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: demo
    static_configs:
      - targets: ["127.0.0.1:$lighttpd_port"]
  - job_name: hostile-sample
    metrics_path: /hostile-sample
    static_configs:
      - targets: ["127.0.0.1:$lighttpd_port"]
CONF
promtool check config "$quick/prometheus.yml" >/dev/null
start_prometheus "$quick/prometheus.yml" "$quick/data"
say "Prometheus at $prometheus_url, scraping every second"

streams=$(api_stream_count)
await_query 'up{job="demo"}' 20 value 1 >/dev/null
await_query 'stream_status_up{job="demo"}' 20 value 1 >/dev/null
say "the target is up; the sum of stream_status_streams is getAllStreams' $streams streams:"
await_query 'sum(stream_status_streams{job="demo"})' 20 value "$streams"

say "a changed fixture, reloaded on SIGHUP: the next scrape follows"
python3 - "$fixture" <<'EDIT'
import json, sys
fixture = json.load(open(sys.argv[1]))
fixture["streams"].pop()
json.dump(fixture, open(sys.argv[1], "w"))
EDIT
kill -HUP "$sim_pid"
await_api_count $((streams - 1))
await_query 'sum(stream_status_streams{job="demo"})' 20 value $((streams - 1)) >/dev/null

say "a hostile fixture: Prometheus ingests its labels as the service published them"
hostile_path=$'/a "quoted" C:\\media\\ and\na line feed, caf\303\251 \357\277\275 }"} 1'
HOSTILE_PATH=$hostile_path python3 - "$top/examples/streams.json" "$fixture" <<'HOSTILE'
import json, os, sys
fixture = json.load(open(sys.argv[1]))
stream = {"id": 7, "direction": "OUTGOING", "media": "VIDEO", "mime": "video/x-h264",
          "path": os.environ["HOSTILE_PATH"], "destination_address": "192.0.2.7",
          "options": {"q\"uote": "back\\slash\nline", "x-mime": "audio/x-opus; rate=\"8000\""}}
refused = dict(stream, id=8, mime='video/x-h264"} 1\nstream_status_up 0 #')
fixture["streams"] = [{"name": "hostile", "properties": stream},
                      {"name": "hostile_mime", "properties": refused}]
json.dump(fixture, open(sys.argv[2], "w"))
HOSTILE
kill -HUP "$sim_pid"
await_api_count 1
checked_scrape "$work_dir/hostile.prom"
await_query 'stream_status_stream_info{job="demo"}' 20 label path "$hostile_path" >/dev/null
await_query 'stream_status_rejected_streams{job="demo"}' 20 value 1 >/dev/null
await_query 'count(stream_status_stream_info{job="demo"})' 20 value 1 >/dev/null
# What no bus delivers: each invalid byte arrives as U+FFFD.
await_query 'up{job="hostile-sample"}' 20 value 1 >/dev/null
await_query 'stream_status_stream_info{job="hostile-sample"}' 20 label path \
    $'/bad \357\277\275 byte "quoted" C:\\media\nnext line' >/dev/null

say "the simulator stopped: stream_status_service_running 0, the streams still asked for"
stop_started_pid "$sim_pid"
await_query 'stream_status_service_running{job="demo"}' 20 value 0 >/dev/null
await_query 'stream_status_up{job="demo"}' 20 value 1 >/dev/null

say "the bus policy removed: stream_status_up 0, the device still up"
start_simulator "$fixture"
await_query 'stream_status_service_running{job="demo"}' 20 value 1 >/dev/null
rm "$bus_policy_dir/stream-status.conf"
kill -HUP "$bus_pid"
await_query 'stream_status_up{job="demo"}' 20 value 0 >/dev/null
await_query 'stream_status_service_running{job="demo"}' 20 value 1 >/dev/null
await_query 'up{job="demo"}' 20 value 1 >/dev/null
cp "$top/deploy/dbus/stream-status.conf" "$bus_policy_dir/"
kill -HUP "$bus_pid"
await_query 'stream_status_up{job="demo"}' 20 value 1 >/dev/null
stop_prometheus

# The shipped scrape timing, unchanged: a scrape waits out the service's 25 s.
interval=$(sed -n 's/^ *scrape_interval: *//p' "$top/deploy/prometheus/prometheus.yml")
timeout=$(sed -n 's/^ *scrape_timeout: *//p' "$top/deploy/prometheus/prometheus.yml")
seconds_of() { case $1 in *m) echo $((${1%m} * 60)) ;; *s) echo "${1%s}" ;; esac; }
[ "$(seconds_of "$timeout")" -gt 25 ] ||
    { echo "the shipped scrape_timeout $timeout is not longer than 25 s" >&2; exit 1; }
say "a hung service (SIGSTOP), scraped every $interval with the shipped timeout $timeout"
shipped=$work_dir/shipped
mkdir -p "$shipped"
cat >"$shipped/prometheus.yml" <<CONF
scrape_configs:
  - job_name: demo
    scrape_interval: $interval
    scrape_timeout: $timeout
    static_configs:
      - targets: ["127.0.0.1:$lighttpd_port"]
CONF
kill -STOP "$sim_pid"
hung_since=$SECONDS
start_prometheus "$shipped/prometheus.yml" "$shipped/data"
wait_seconds=$(($(seconds_of "$interval") + $(seconds_of "$timeout") + 10))
await_query 'stream_status_up{job="demo"}' "$wait_seconds" value 0 >/dev/null
await_query 'up{job="demo"}' 5 value 1 >/dev/null
await_query 'stream_status_service_running{job="demo"}' 5 value 1 >/dev/null
kill -CONT "$sim_pid"
say "the hung service is stream_status_up 0 on a target that is up ($((SECONDS - hung_since)) s)"
# The scrape that said so had waited out the service's 25 s.
await_query 'stream_status_collect_seconds{job="demo"} > bool 24' 5 value 1
stop_prometheus
echo "metrics stage passed"
