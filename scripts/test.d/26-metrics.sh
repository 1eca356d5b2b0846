#!/usr/bin/env bash
# The metrics end to end, scraped by Debian's Prometheus on a bus configured like the system bus
# with the shipped policy and the simulator: stream-metrics.cgi behind the demo's lighttpd
# (HTTP, serving as www-data), and behind both device configurations (HTTPS, for the scraper's
# client certificate alone), and a target that redirects, which the job must not follow;
# promtool and amtool on the expositions, the configurations and the rules, and the routes on a
# real Alertmanager. Then docs/monitoring.md as written on a server of its own (a new bookworm
# root without systemd or the device package) beside seven devices, each in network namespaces
# of its own with its own name and a certificate from the fleet CA (kept off the server),
# scraped with the scraper's certificate from it: a stranger on the bridge is refused every
# action against the server and the operator's login allowed; the servers' APIs say every
# device is up; five faults bring exactly the notifications the rules promise through the
# example receivers, mail to a mail server of the test's and a webhook receiver of its own,
# none for the two healthy devices, and the resolved ones after repair; a stopped mail server
# and a stopped Alertmanager raise their alerts.
# Needs: root; device servers, prometheus, alertmanager, debootstrap, the mirror; netns; 11 min.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/device.sh"
source "$top/scripts/lib/prometheus.sh"
source "$top/scripts/lib/root.sh"
source "$top/scripts/lib/fleet.sh"
run_as_root_or_sudo "$@"

ensure_packages "${build_packages[@]}" "${test_packages[@]}" "${device_packages[@]}" curl \
    prometheus prometheus-alertmanager debootstrap
build_targets="stream-status.cgi stream-metrics.cgi stream-simulator metrics-exposition-sample" \
    build_program >/dev/null
server_root=
finish() {
    local status=$?
    set +e
    [ "$status" -eq 0 ] || [ -z "$server_root" ] ||
        tail -n 15 "$server_root"/var/log/prometheus/*.log >&2 2>/dev/null
    fleet_down
    [ -z "$server_root" ] || remove_root "$server_root"
    stop_started
}
trap finish EXIT
trap 'exit 130' INT TERM

start_system_like_bus "$top/deploy/dbus/stream-status.conf"
bus_pid=${started_pids[-1]}
fixture=$work_dir/streams.json
cp "$top/examples/streams.json" "$fixture"
start_simulator "$fixture"
make_device_files

say "promtool and amtool: the shipped rules, their unit tests, Alertmanager's configuration"
promtool check rules "$top/deploy/prometheus/stream-status-rules.yml"
promtool test rules "$top/deploy/prometheus/stream-status-rules.test.yml"
amtool check-config "$top/deploy/alertmanager/alertmanager.yml"
# Where alertmanager.yml routes each alert the rules raise: by its severity.
declare -A alert_receiver=(
    [StreamStatusDeviceDown]=on-call [StreamStatusSiteDown]=on-call
    [DeviceBusUnreachable]=on-call [StreamingServiceNotRunning]=on-call
    [StreamingServiceNotAnswering]=operators [StreamsRejected]=operators
    [DeviceCertificateExpiresSoon]=operators [DeviceCertificateNotChecked]=operators
    [Watchdog]=dead-mans-switch [AlertsNotDelivered]=on-call [NotificationsFailing]=on-call
)
[ ${#alert_receiver[@]} -eq "$(grep -c -- '- alert:' "$top/deploy/prometheus/stream-status-rules.yml")" ] ||
    { echo "the table of receivers does not name every alert of the rules" >&2; exit 1; }
for alert in "${!alert_receiver[@]}"; do
    severity=$(awk -v alert="$alert" '$3 == alert { found = 1 } found && $1 == "severity:" { print $2; exit }' \
        "$top/deploy/prometheus/stream-status-rules.yml")
    got=$(amtool config routes test --config.file="$top/deploy/alertmanager/alertmanager.yml" \
        alertname="$alert" severity="$severity" instance=camera-yard.example.net:443 2>/dev/null)
    [ "$got" = "${alert_receiver[$alert]}" ] ||
        { echo "$alert ($severity) goes to '$got', not ${alert_receiver[$alert]}" >&2; exit 1; }
done
# The routes as behaviour: a real Alertmanager with the shipped file, its waits scaled down.
python3 "$top/tests/metrics/alert_routes_test.py" "$top/deploy/alertmanager/alertmanager.yml" \
    "$top/docs/monitoring.md"

# The shipped configuration with its files in a directory of the test's, the test's certificate
# as the authority, the scraper's certificate from the test's fleet CA, and no Alertmanager,
# blackbox exporter or server of its own to scrape: this Prometheus scrapes the servers on
# loopback, and the rest is the business of the server further below.
prometheus_etc=$work_dir/etc-prometheus
mkdir -p "$prometheus_etc/stream-status-devices"
python3 "$top/tests/device/render_config.py" "$top/deploy/prometheus/prometheus.yml" \
    "$prometheus_etc/prometheus.yml" /etc/prometheus "$prometheus_etc" \
    'targets: ["127.0.0.1:9093"]' 'targets: []' 'targets: ["127.0.0.1:9090"]' 'targets: []' \
    "stream-status-devices/*.yml
    relabel_configs:" "no-devices/*.yml
    relabel_configs:"
: >"$prometheus_etc/server-login.password"
cp "$top/deploy/prometheus/stream-status-rules.yml" "$prometheus_etc/"
cp "$device_dir/stream-status.crt" "$prometheus_etc/stream-status-ca.crt"
cp "$scrape_dir/scraper.crt" "$prometheus_etc/stream-status-scraper.crt"
cp "$scrape_dir/scraper.key" "$prometheus_etc/stream-status-scraper.key"
promtool check config "$prometheus_etc/prometheus.yml"

# The programs where www-data can run them through the demo's lighttpd, and the exposition of
# what no bus can deliver.
install -m 755 -d "$work_dir/bin"
install -m 755 "$build_dir/stream-status.cgi" "$build_dir/stream-metrics.cgi" "$work_dir/bin/"
hostile_sample=$work_dir/hostile-sample.prom
"$build_dir/tests/metrics/metrics-exposition-sample" >"$hostile_sample"
chmod 644 "$hostile_sample"
# Its log and its workers' sockets in a directory of www-data's.
demo_dir=$work_dir/demo bin_dir=$work_dir/bin
install -d -o "$web_user" -g "$web_user" "$demo_dir"
install -o "$web_user" -g "$web_user" -m 644 /dev/null "$demo_dir/lighttpd-error.log"
work_dir=$demo_dir build_dir=$bin_dir web_dir=$device_dir/web start_lighttpd 0 \
    "server.username = \"$web_user\"" "server.groupname = \"$web_user\"" \
    '$HTTP["url"] == "/hostile-sample" {' \
    "    alias.url += (\"/hostile-sample\" => \"$hostile_sample\")" '}'
demo_url=http://127.0.0.1:$lighttpd_port
start_device_lighttpd
start_device_nginx
say "the demo's lighttpd on :$lighttpd_port, serving as $web_user; the device lighttpd on" \
    "https :$lighttpd_https_port, nginx on https :$nginx_https_port"

# The number of streams getAllStreams reports through the demo's server.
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

# The demo's scrape of /metrics, checked by promtool; its body in $1.
checked_scrape() {
    curl -sf --max-time 40 "$demo_url/metrics" >"$1"
    promtool check metrics <"$1"
}

say "promtool check metrics: the demo fixture and the exposition of invalid UTF-8"
checked_scrape "$work_dir/demo.prom"
promtool check metrics <"$hostile_sample"

# The documented scrape is the demo's, but for the collection time.
python3 "$top/tests/docs/shown_example.py" --mask '^stream_status_collect_seconds ([0-9.]+)$' \
    "$top/docs/monitoring.md" 'One scrape of the demo' "$work_dir/demo.prom"

say "the device servers: /metrics over HTTPS to the scraper's certificate only"
scraper=(--cert "$scrape_dir/scraper.crt" --key "$scrape_dir/scraper.key")
exposition_type='text/plain; version=0.0.4; charset=utf-8'
# expect_metrics PORT WANTED CASE [CURL ARGUMENTS...]: the answer to /metrics on the HTTPS
# port, as its status, type and Allow field (the status alone for a 401).
expect_metrics() {
    local port=$1 wanted=$2 name=$3 format='%{http_code} %{content_type} %header{allow}' got
    shift 3
    [ "${wanted%% *}" = 401 ] && format='%{http_code}'
    got=$(curl -s --max-time 40 --cacert "$device_dir/stream-status.crt" -o /dev/null \
        -w "$format" "$@" "https://127.0.0.1:$port/metrics")
    [ "$got" = "$wanted" ] || { echo "https :$port/metrics, $name: '$got', not '$wanted'" >&2; exit 1; }
}
for ports in "$lighttpd_https_port $lighttpd_http_port" "$nginx_https_port $nginx_http_port"; do
    read -r https http <<<"$ports"
    expect_metrics "$https" 401 "no certificate"
    expect_metrics "$https" 401 "the API's login" -u "$test_user:$test_password"
    for row in "${scrape_refused[@]}"; do
        name=${row%%|*}
        expect_metrics "$https" 401 "${row#*|}" --cert "$scrape_dir/$name.crt" \
            --key "$scrape_dir/$name.key"
    done
    expect_metrics "$https" "200 $exposition_type " "the scraper's certificate" "${scraper[@]}"
    expect_metrics "$https" "200 $exposition_type " "HEAD" -I "${scraper[@]}"
    expect_metrics "$https" "405 text/plain; charset=utf-8 GET, HEAD" "POST" --data "" \
        "${scraper[@]}"
    redirect=$(curl -s --max-time 10 -o /dev/null -w '%{http_code} %{redirect_url}' \
        "http://127.0.0.1:$http/metrics")
    [ "$redirect" = "308 https://127.0.0.1:$https/metrics" ] ||
        { echo "http :$http/metrics: '$redirect', not a 308 to HTTPS" >&2; exit 1; }
done

# The devices: host and HTTPS port, matching the certificate.
printf -- '- targets: ["127.0.0.1:%s", "127.0.0.1:%s"]\n' "$lighttpd_https_port" \
    "$nginx_https_port" >"$prometheus_etc/stream-status-devices/site.yml"
# And, in the same job, a target that answers 302 to a plain HTTP listener of its own: the
# scrape must stop there, so that the listener never gets a request.
redirect_log=$work_dir/redirects.log
: >"$redirect_log"
exec {redirect_fd}< <(exec python3 "$top/tests/metrics/redirecting_target.py" \
    "$device_dir/stream-status.crt" "$device_dir/stream-status.key" "$redirect_log")
remember_started $!
redirect_pid=$!
read -r -t 10 -u "$redirect_fd" redirect_port redirect_http_port ||
    { echo "no redirecting target" >&2; exit 1; }
printf -- '- targets: ["127.0.0.1:%s"]\n' "$redirect_port" \
    >"$prometheus_etc/stream-status-devices/redirecting.yml"

# Test only: that configuration, scraping every second so that each step
# below sees the next scrape at once, and the demo's lighttpd besides.
quick=$work_dir/quick
mkdir -p "$quick"
python3 "$top/tests/device/render_config.py" "$prometheus_etc/prometheus.yml" \
    "$quick/prometheus.yml" "scrape_interval: 1m" "scrape_interval: 1s" \
    "scrape_timeout: 40s" "scrape_timeout: 1s" \
    + "  - job_name: demo" \
    + "    scrape_interval: 1s" \
    + "    scrape_timeout: 1s" \
    + "    static_configs: [{targets: [\"127.0.0.1:$lighttpd_port\"]}]" \
    + "  - job_name: hostile-sample" \
    + "    scrape_interval: 1s" \
    + "    scrape_timeout: 1s" \
    + "    metrics_path: /hostile-sample" \
    + "    static_configs: [{targets: [\"127.0.0.1:$lighttpd_port\"]}]"
promtool check config "$quick/prometheus.yml" >/dev/null
start_prometheus "$quick/prometheus.yml" "$quick/data"
say "Prometheus at $prometheus_url, scraping the demo and both device servers every second"

# The three targets: the demo's lighttpd and the two device servers.
all='job=~"demo|stream-status"'
streams=$(api_stream_count)
await_query "count(up{$all} == 1)" 20 value 3 >/dev/null
await_query "count(stream_status_up{$all} == 1)" 20 value 3 >/dev/null
say "each target is up; its sum of stream_status_streams is getAllStreams' $streams streams:"
await_query "count(sum by (job, instance) (stream_status_streams{$all}) == $streams)" 20 value 3
await_query "sum by (instance) (stream_status_streams{job=\"stream-status\"})" 5 label instance \
    "127.0.0.1:$nginx_https_port"
say "the redirecting target: down, and nothing reached the http listener it points to"
await_query "up{instance=\"127.0.0.1:$redirect_port\"}" 20 value 0 >/dev/null
grep -q '^https /metrics$' "$redirect_log" ||
    { echo "Prometheus never asked the redirecting target" >&2; exit 1; }
! grep '^http ' "$redirect_log" ||
    { echo "Prometheus followed the redirect to http :$redirect_http_port" >&2; exit 1; }
stop_started_pid "$redirect_pid"
rm "$prometheus_etc/stream-status-devices/redirecting.yml"

say "a changed fixture, reloaded on SIGHUP: the next scrape follows"
python3 - "$fixture" <<'EDIT'
import json, sys
fixture = json.load(open(sys.argv[1]))
fixture["streams"].pop()
json.dump(fixture, open(sys.argv[1], "w"))
EDIT
kill -HUP "$sim_pid"
await_api_count $((streams - 1))
await_query "count(sum by (job, instance) (stream_status_streams{$all}) == $((streams - 1)))" 20 \
    value 3 >/dev/null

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
await_query "count(stream_status_stream_info{$all})" 20 value 3 >/dev/null
await_query "stream_status_stream_info{$all}" 20 every path "$hostile_path" >/dev/null
await_query "count(stream_status_rejected_streams{$all} == 1)" 20 value 3 >/dev/null
# What no bus delivers: each invalid byte arrives as U+FFFD.
await_query 'up{job="hostile-sample"}' 20 value 1 >/dev/null
await_query 'stream_status_stream_info{job="hostile-sample",id="1"}' 20 label path \
    $'/bad \357\277\275 byte "quoted" C:\\media\nnext line' >/dev/null

say "the simulator stopped: stream_status_service_running 0, the streams still asked for"
stop_started_pid "$sim_pid"
await_query "count(stream_status_service_running{$all} == 0)" 20 value 3 >/dev/null
await_query "count(stream_status_up{$all} == 1)" 20 value 3 >/dev/null

say "the bus policy removed: stream_status_up 0, the targets still up"
start_simulator "$fixture"
await_query "count(stream_status_service_running{$all} == 1)" 20 value 3 >/dev/null
rm "$bus_policy_dir/stream-status.conf"
kill -HUP "$bus_pid"
await_query "count(stream_status_up{$all} == 0)" 20 value 3 >/dev/null
await_query "count(stream_status_service_running{$all} == 1)" 20 value 3 >/dev/null
await_query "count(up{$all} == 1)" 20 value 3 >/dev/null
cp "$top/deploy/dbus/stream-status.conf" "$bus_policy_dir/"
kill -HUP "$bus_pid"
await_query "count(stream_status_up{$all} == 1)" 20 value 3 >/dev/null
stop_prometheus

# The shipped configuration, its timing unchanged: a scrape waits out the service's 25 s.
# The devices' job comes first.
interval=$(sed -n 's/^ *scrape_interval: *//p' "$prometheus_etc/prometheus.yml" | head -n 1)
timeout=$(sed -n 's/^ *scrape_timeout: *//p' "$prometheus_etc/prometheus.yml")
seconds_of() { case $1 in *m) echo $((${1%m} * 60)) ;; *s) echo "${1%s}" ;; esac; }
[ "$(seconds_of "$timeout")" -gt 25 ] ||
    { echo "the shipped scrape_timeout $timeout is not longer than 25 s" >&2; exit 1; }
say "a hung service (SIGSTOP), the devices scraped every $interval with the shipped timeout $timeout"
kill -STOP "$sim_pid"
hung_since=$SECONDS
start_prometheus "$prometheus_etc/prometheus.yml" "$work_dir/shipped-data"
wait_seconds=$(($(seconds_of "$interval") + $(seconds_of "$timeout") + 10))
devices='job="stream-status"'
await_query "count(stream_status_up{$devices} == 0)" "$wait_seconds" value 2 >/dev/null
await_query "count(up{$devices} == 1)" 5 value 2 >/dev/null
await_query "count(stream_status_service_running{$devices} == 1)" 5 value 2 >/dev/null
# The scrapes that said so had waited out the service's 25 s (every scrape does, while it hangs).
await_query "count(stream_status_collect_seconds{$devices} > 24)" 5 value 2 >/dev/null
say "the hung service is stream_status_up 0 on targets that are up ($((SECONDS - hung_since)) s):"
await_query "stream_status_up{$devices}" 5 label instance "127.0.0.1:$lighttpd_https_port"
kill -CONT "$sim_pid"
stop_prometheus
say "docs/monitoring.md on a server of its own, beside devices in namespaces of their own"
# Each device: its host name and the fault it is given (none: it must stay silent).
fleet_table=(
    "camera-entrance.example.net none"
    "camera-yard.example.net none"
    "camera-gate.example.net service-stopped"
    "camera-dock.example.net policy-removed"
    "camera-hall.example.net service-hung"
    "camera-roof.example.net web-server-stopped"
    "camera-porch.example.net certificate-expiring"
    "camera-shed.example.net bus-stopped"
)
# certificate-expiring is given when the device is made: signed for 20 days, inside the alert's
# 30 (lighttpd reads a new certificate only when it starts, and a restart could fail a scrape).
# What each fault must bring, as receiver:alert (alertmanager.yml's routes by severity): on-call
# is the example's mail receiver, operators the example's chat webhook.
declare -A fault_notification=(
    [service-stopped]=on-call:StreamingServiceNotRunning
    [policy-removed]=operators:StreamingServiceNotAnswering
    [service-hung]=operators:StreamingServiceNotAnswering
    [web-server-stopped]=on-call:StreamStatusDeviceDown
    [bus-stopped]=on-call:DeviceBusUnreachable
    [certificate-expiring]=operators:DeviceCertificateExpiresSoon
)
[ ${#fault_notification[@]} -eq $((${#fleet_faults[@]} + 1)) ] ||
    { echo "the table of notifications does not name every fault a device can be given" >&2; exit 1; }
server_log=$work_dir/server.log
fleet_hub_up "$work_dir/fleet"
make_server_root "$(mktemp -d /var/tmp/stream-status-prometheus.XXXXXX)" "$server_log"
say "the server's root: $server_root (log: $server_log)"
monitoring=$top/docs/monitoring.md
run_doc_blocks "$monitoring" server-install "$server_log" "${server_online[@]}"
# The fleet CA on a machine kept for it, not the monitoring server (here a directory of the
# test's), made and used as docs/deploy.md says.
fleet_ca_home=$work_dir/ca-machine fleet_ca_run=(env -C "$work_dir/ca-machine")
mkdir -p "$fleet_ca_home"
fleet_ca_up "$server_log"
fleet_scraper_certificate "$server_log" /etc/prometheus "$server_root/root" "${server_run[@]}"
for row in "${fleet_table[@]}"; do
    read -r name fault <<<"$row"
    if [ "$fault" = certificate-expiring ]; then fleet_device_up "$name" 825=20; else fleet_device_up "$name"; fi
done
say "${#fleet_devices[@]} devices on $fleet_bridge, each with its own name and certificate"

# A mail server of the test's own on the bridge, for the example's mail receiver: Debian's exim
# in the server's root (installed by the test: the guide's server sends through the owner's
# mail server), run in a network namespace of its own, delivering to the local user oncall.
mail_address=$fleet_net.0.3 mail_domain=mail.example.net
mailbox=$server_root/var/mail/oncall
"${server_online[@]}" apt-get install -y --no-install-recommends exim4-daemon-light \
    >>"$server_log" 2>&1 || { tail -n 20 "$server_log" >&2; exit 1; }
cat >"$server_root/etc/exim4/update-exim4.conf.conf" <<EXIM
dc_eximconfig_configtype='local'
dc_other_hostnames='$mail_domain'
dc_local_interfaces='$mail_address'
dc_readhost=''
dc_relay_domains=''
dc_minimaldns='true'
dc_relay_nets=''
dc_smarthost=''
CFILEMODE='644'
dc_use_split_config='false'
dc_hide_mailname=''
dc_mailname_in_oh='true'
dc_localdelivery='mail_spool'
EXIM
"${server_online[@]}" sh -ec 'update-exim4.conf && useradd -m oncall' >>"$server_log" 2>&1
fleet_host_up mail "$mail_address"
mail_holder=$host_pid
nsenter --net="/proc/$mail_holder/ns/net" chroot "$server_root" env -i PATH="$server_path" \
    /usr/sbin/exim4 -bdf -q10s >>"$work_dir/exim.log" 2>&1 &
remember_started $!
mail_pid=$!
deadline=$((SECONDS + 20))
until listens_in_namespace "$mail_holder" 25; do
    process_running "$mail_pid" && [ "$SECONDS" -lt "$deadline" ] ||
        { echo "the mail server did not start:" >&2; cat "$work_dir/exim.log" >&2; exit 1; }
    sleep 0.2
done

# What the guide has the person do by hand: copy the source tree's directories and the CA's
# certificate, list the devices (and let their names lead to them), sign the server's request
# at the CA, and put in the receivers: the examples at the end of alertmanager.yml, with the
# test's mail server (which takes mail without a login or TLS) and the test's webhook receiver.
mkdir -p "$server_root/root/stream-status"
cp -r "$top/deploy/prometheus" "$top/deploy/alertmanager" "$server_root/root/stream-status/"
cp "$fleet_ca_home/fleet-ca/ca.crt" "$server_root/root/fleet-ca.crt"
receiver_log=$work_dir/notifications.jsonl
exec {receiver_fd}< <(exec nsenter --net="/proc/$hub_pid/ns/net" \
    python3 "$top/tests/metrics/webhook_receiver.py" "$receiver_log")
remember_started $!
IFS= read -r -t 10 -u "$receiver_fd" receiver_port || { echo "no webhook receiver" >&2; exit 1; }
run_doc_blocks "$monitoring" server-files "$server_log" "${server_run[@]}"
etc=$server_root/etc/prometheus
# As the example lists them, the list last and one device a line, for the guide's own lines
# that add and remove one.
{ echo "- targets:"; printf '    - %s:443\n' "${fleet_devices[@]}"; } \
    >"$etc/stream-status-devices/site.yml"
fleet_hosts >>"$server_root/etc/hosts"
server_name=monitoring.example.net
run_doc_blocks "$monitoring" server-certificate "$server_log" "${server_run[@]}" \
    env SERVER_NAME="$server_name"
cp "$server_root/root/$server_name.csr" "$fleet_ca_home/"
run_doc_blocks "$monitoring" server-certificate-sign "$server_log" "${fleet_ca_run[@]}" \
    env SERVER_NAME="$server_name"
cp "$fleet_ca_home/$server_name.crt" "$server_root/root/"
run_doc_blocks "$monitoring" server-certificate-install "$server_log" "${server_run[@]}" \
    env SERVER_NAME="$server_name"
run_doc_blocks "$monitoring" server-logins "$server_log" "${server_run[@]}"
run_doc_blocks "$monitoring" server-listen "$server_log" "${server_run[@]}"
sed -n '/^# receivers:$/,$ s/^# \{0,1\}//p' "$etc/alertmanager.yml" >"$work_dir/receivers.yml"
grep -q '^receivers:$' "$work_dir/receivers.yml" ||
    { echo "alertmanager.yml: no receivers to uncomment at its end" >&2; exit 1; }
sed -i '/^receivers:$/,$d' "$etc/alertmanager.yml"
cat "$work_dir/receivers.yml" >>"$etc/alertmanager.yml"
python3 "$top/tests/device/render_config.py" "$etc/alertmanager.yml" "$etc/alertmanager.yml" \
    "to: on-call@example.net" "to: oncall@$mail_domain" \
    "smarthost: mail.example.net:587" "smarthost: $mail_address:25" \
    "require_tls: true" "require_tls: false" \
    $'        auth_username: alertmanager\n        auth_password_file: /etc/prometheus/smtp.password\n' "" \
    "https://chat.example.net/hooks/stream-status" "http://127.0.0.1:$receiver_port/operators" \
    "https://deadman.example.net/ping/stream-status" \
    "http://127.0.0.1:$receiver_port/dead-mans-switch"
run_doc_blocks "$monitoring" server-check "$server_log" "${server_run[@]}"
run_doc_blocks "$monitoring" server-start "$server_log" "${server_run[@]}"
run_doc_blocks "$monitoring" server-verify "$server_log" "${server_run[@]}"

# The server's APIs, asked as the operator: over TLS, with the fleet CA, with the login.
operator_login='operator:the operator password'
server_ca=$etc/stream-status-ca.crt
export PROMETHEUS_CA=$server_ca PROMETHEUS_LOGIN=$operator_login
as_operator() { in_hub curl -fsS --max-time 10 --cacert "$server_ca" -u "$operator_login" "$@"; }

# show_fleet_answers: what the server's Prometheus last had from each device, and the logs of
# those whose service did not answer, for a failed check of the fleet.
show_fleet_answers() {
    local name dir
    as_operator "$prometheus_url/api/v1/query" --data-urlencode \
        'query={job="stream-status",__name__=~"up|stream_status_up|stream_status_bus_reached|stream_status_service_running|stream_status_collect_seconds"}' \
        >&2 || true
    echo >&2
    for name in "${fleet_devices[@]}"; do
        dir=$fleet_dir/devices/$name
        echo "== $name: $(tr '\n' ' ' <"$dir/simulator.out" 2>/dev/null)" >&2
        tail -n 5 "$dir/bus/bus.log" "$dir/log/error.log" "$dir/log/stderr.log" >&2 2>/dev/null
    done
}

say "the server's own answers: every device up by its name, Alertmanager taken and reached"
prometheus_url=https://127.0.0.1:9090 prometheus_in=(in_hub)
count=${#fleet_devices[@]}
# The shipped timing scrapes each device once a minute, each at its own moment in the minute: a
# device whose first scrape found its service not answering is asked again only a minute later.
# The bounds wait for two scrapes of every device, each up to its timeout, and more.
shipped_scrapes=$((2 * ($(seconds_of "$interval") + $(seconds_of "$timeout")) + 30))
await_query 'count(up{job="stream-status"} == 1)' "$shipped_scrapes" value "$count" >/dev/null ||
    { show_fleet_answers; exit 1; }
await_query 'count(stream_status_up{job="stream-status"} == 1)' "$shipped_scrapes" value "$count" \
    >/dev/null || { show_fleet_answers; exit 1; }
for name in "${fleet_devices[@]}"; do
    await_query 'up{job="stream-status"}' 5 label instance "$name:443" >/dev/null
done
# Every certificate checked, none near its expiry yet.
await_query 'count(probe_success{job="stream-status-certificates"} == 1)' "$shipped_scrapes" \
    value "$count" >/dev/null
as_operator "$prometheus_url/api/v1/alertmanagers" |
    python3 -c 'import json, sys; active = json.load(sys.stdin)["data"]["activeAlertmanagers"]
sys.exit(0 if [a["url"] for a in active] == ["https://127.0.0.1:9093/api/v2/alerts"] else f"Alertmanagers: {active}")'
as_operator https://127.0.0.1:9093/api/v2/status |
    python3 -c 'import json, sys; sys.exit(0 if json.load(sys.stdin)["config"]["original"] else "no configuration")'
# The notifier's health, as the guide's check reads it: the Watchdog delivered, nothing failed.
await_query 'count(prometheus_notifications_sent_total{job="prometheus"} > 0)' 150 value 1 >/dev/null
await_query 'sum(prometheus_notifications_errors_total{job="prometheus"})' 5 value 0 >/dev/null
# At most the Watchdog of the first evaluation, made before Prometheus had found Alertmanager.
await_query 'count(prometheus_notifications_dropped_total{job="prometheus"} <= 1)' 5 value 1 \
    >/dev/null

# The fleet console, installed as the guide says: a row for every device, by its name, and
# each device's own page, behind the operator's login.
run_doc_blocks "$monitoring" server-consoles "$server_log" "${server_run[@]}"
console=$(as_operator "$prometheus_url/consoles/stream-status.html")
[ "$(grep -c '<tr class="device"' <<<"$console")" = "$count" ] ||
    { echo "the fleet console has not $count devices' rows:" >&2; echo "$console" >&2; exit 1; }
for name in "${fleet_devices[@]}"; do
    grep -qF "data-instance=\"$name:443\"" <<<"$console" ||
        { echo "the fleet console has no row for $name" >&2; exit 1; }
    as_operator -G "$prometheus_url/consoles/stream-status-device.html" \
        --data-urlencode "instance=$name:443" | grep -q '<h1 id="device-name">' ||
        { echo "the fleet console has no page for $name" >&2; exit 1; }
done
in_hub curl -s --max-time 10 --cacert "$server_ca" -o /dev/null -w '%{http_code}' \
    "$prometheus_url/consoles/stream-status.html" | grep -qx 401 ||
    { echo "the fleet console opens without the login" >&2; exit 1; }
say "the fleet console: a row and a page for each of the $count devices, behind the login"
# A device removed and added again by the guide's lines, Prometheus neither restarted nor
# reloaded: gone from its targets within seconds, then a target again, scraped after the line
# came back. (Its series end only an interval or two after it goes, so `up` would say nothing
# yet.)
# target_state INSTANCE SINCE: "absent", or its health and whether its last scrape came after
# SINCE (seconds since the epoch), as Prometheus's targets say.
target_state() {
    as_operator "$prometheus_url/api/v1/targets?state=active" | python3 -c 'import datetime, json, re, sys
instance, since = sys.argv[1], float(sys.argv[2])
for target in json.load(sys.stdin)["data"]["activeTargets"]:
    if target["labels"].get("instance") == instance:
        # RFC 3339 with nanoseconds, which fromisoformat does not take.
        scraped = datetime.datetime.fromisoformat(re.sub(r"\.\d+", "", target["lastScrape"])).timestamp()
        print(target["health"], "since" if scraped > since else "before")
        break
else:
    print("absent")' "$1" "$2"
}
await_target_state() {
    local deadline=$((SECONDS + $3)) state
    until state=$(target_state "$1" "$4") && [ "$state" = "$2" ]; do
        [ "$SECONDS" -lt "$deadline" ] ||
            { echo "$1: \"$state\" after $3 s, not \"$2\"" >&2; return 1; }
        sleep 1
    done
}
say "a device removed from the devices' file and added again, without a restart"
moved=camera-yard.example.net
prometheus_pid_file=$server_root/run/prometheus/prometheus.pid
read -r server_prometheus <"$prometheus_pid_file"
run_doc_blocks "$monitoring" "device-remove camera-garden.example.net=$moved" "$server_log" \
    "${server_run[@]}"
await_target_state "$moved:443" absent 30 0
added=$(date +%s)
run_doc_blocks "$monitoring" "device-add camera-garden.example.net=$moved" "$server_log" \
    "${server_run[@]}"
await_target_state "$moved:443" "up since" "$shipped_scrapes" "$added"
read -r now_prometheus <"$prometheus_pid_file"
[ "$now_prometheus" = "$server_prometheus" ] && process_running "$server_prometheus" ||
    { echo "Prometheus was restarted ($server_prometheus, now $now_prometheus)" >&2; exit 1; }
as_operator "$prometheus_url/api/v1/query" --data-urlencode \
    'query=prometheus_config_last_reload_success_timestamp_seconds - process_start_time_seconds' |
    python3 -c 'import json, sys
result = json.load(sys.stdin)["data"]["result"]
sys.exit(0 if result and all(float(r["value"][1]) < 60 for r in result) else f"reloaded: {result}")'

# What listens on the server: Prometheus and Alertmanager on every address, the blackbox
# exporter on loopback alone (as the test's webhook receiver), no cluster port.
listening=$(in_hub ss -Hltnu | awk '{ print $1, $5 }' |
    sed 's/^\([a-z]*\) \(\*\|\[::\]\|0\.0\.0\.0\):/\1 *:/' | sort -u)
beyond_loopback=$(grep -v '^[a-z]* 127\.0\.0\.1:' <<<"$listening" || true)
[ "$beyond_loopback" = $'tcp *:9090\ntcp *:9093' ] && grep -qx 'tcp 127.0.0.1:9115' <<<"$listening" ||
    { echo "the server listens where it should not:" >&2; echo "$listening" >&2; exit 1; }
say "the server listens on *:9090 and *:9093 (TLS and login) and on 127.0.0.1:9115 alone"

say "a stranger on the bridge attacks the monitoring server; the operator's login is let in"
stranger_address=$fleet_net.0.4
fleet_host_up stranger "$stranger_address"
in_namespace "$host_pid" timeout 300 python3 "$top/tests/metrics/attack_monitoring.py" \
    "$fleet_hub_address" "$stranger_address" "$server_ca" "$operator_login" "$work_dir"

# Test only: the same servers with short waits (for:, the intervals, group_wait), so that the
# notifications come within a minute or two; a scrape still outlasts a hung service's 25 s. A
# certificate that cannot be checked still waits longer than a device that is down, as shipped,
# and a failed send to Alertmanager (while it restarts) still ends within AlertsNotDelivered's for.
# A device's alerts wait longer than one 30 s scrape, as the shipped 5 minutes outlast several:
# a single scrape caught in the middle of a fault (a bus dying between its two calls) is no alert.
python3 "$top/tests/device/render_config.py" "$etc/stream-status-rules.yml" \
    "$etc/stream-status-rules.yml" "for: 5m" "for: 40s" "for: 15m" "for: 10s" \
    "for: 1h" "for: 10s" "for: 30m" "for: 90s" "[5m]) > 0" "[2m]) > 0" "for: 10m" "for: 150s"
python3 "$top/tests/device/render_config.py" "$etc/prometheus.yml" "$etc/prometheus.yml" \
    "evaluation_interval: 1m" "evaluation_interval: 5s" \
    "scrape_interval: 1m" "scrape_interval: 30s" "scrape_timeout: 40s" "scrape_timeout: 29s" \
    "scrape_interval: 2m" "scrape_interval: 30s"
python3 "$top/tests/device/render_config.py" "$etc/alertmanager.yml" "$etc/alertmanager.yml" \
    "group_wait: 30s" "group_wait: 1s" "group_interval: 5m" "group_interval: 5s"
run_doc_blocks "$monitoring" server-start "$server_log" "${server_run[@]}"
run_doc_blocks "$monitoring" server-verify "$server_log" "${server_run[@]}"
# Two scrapes at 30 s, each up to its 29 s, and more.
await_query 'count(stream_status_up{job="stream-status"} == 1)' 150 value "$count" >/dev/null ||
    { show_fleet_answers; exit 1; }

# The notifications each receiver must have: the webhook's as RECEIVER:ALERT:INSTANCE (the
# dead man's switch hears the Watchdog from the start, and only it), the mailbox's as
# ALERT:INSTANCE, each named in its subject.
webhook_expected=() mail_expected=() expiring=()
for row in "${fleet_table[@]}"; do
    read -r name fault <<<"$row"
    [ "$fault" = none ] && continue
    notification=${fault_notification[$fault]}:$name:443
    if [ "$fault" = certificate-expiring ]; then expiring+=("$notification"); continue; fi
    fleet_fault "$name" "$fault"
    case $notification in
    on-call:*) mail_expected+=("${notification#on-call:}") ;;
    *) webhook_expected+=("$notification") ;;
    esac
done
faulted=$SECONDS
say "faults given to $((${#webhook_expected[@]} + ${#mail_expected[@]})) of $count devices; the" \
    "notifications Alertmanager sends:"
python3 "$top/tests/metrics/await_notifications.py" "$receiver_log" firing 180 \
    "${webhook_expected[@]}" "${expiring[@]}" dead-mans-switch:Watchdog: ||
    { show_fleet_answers; exit 1; }
python3 "$top/tests/metrics/await_mail.py" "$mailbox" firing 180 "${mail_expected[@]}" ||
    { show_fleet_answers; exit 1; }
say "the notifications of the faults came in $((SECONDS - faulted)) s; repaired, they resolve:"
for row in "${fleet_table[@]}"; do
    read -r name fault <<<"$row"
    case $fault in none | certificate-expiring) ;; *) fleet_repair "$name" "$fault" ;; esac
done
python3 "$top/tests/metrics/await_notifications.py" "$receiver_log" resolved 180 \
    "${webhook_expected[@]}"
python3 "$top/tests/metrics/await_mail.py" "$mailbox" resolved 180 "${mail_expected[@]}"
python3 "$top/tests/metrics/await_notifications.py" "$receiver_log" firing 0 \
    "${webhook_expected[@]}" "${expiring[@]}" dead-mans-switch:Watchdog:

# The alerting path broken, each way seen by the server's own alerts (in Prometheus: the
# notifications they bring may have no way out, which is what the dead man's switch is for).
say "the mail server stopped: a new fault's mail fails, and NotificationsFailing fires"
stop_started_pid "$mail_pid"
fleet_fault camera-gate.example.net service-stopped
await_query 'ALERTS{alertname="NotificationsFailing",alertstate="firing"}' 180 label integration \
    email
say "Alertmanager stopped: Prometheus cannot deliver, and AlertsNotDelivered fires"
"${server_run[@]}" /etc/init.d/prometheus-alertmanager stop >>"$server_log" 2>&1
await_query 'ALERTS{alertname="AlertsNotDelivered",alertstate="firing"}' 300 label job prometheus
echo "metrics stage passed"
