#!/usr/bin/env bash
# The device configurations over HTTP as on a device: a bus that refuses what the system bus
# refuses, with the shipped policy; lighttpd from deploy/lighttpd/lighttpd.conf and nginx with
# the site deploy/nginx/stream-status.conf and fcgiwrap, their workers running as www-data, on
# free loopback ports with a test certificate, realm and user made on the fly; Debian's own
# lighttpd configuration with its CGI and TLS files and the package's snippet enabled; and the
# nftables rule per client address and trickling connections from many addresses, each in a
# network namespace of its own. First lighttpd's guess limit on clocks the test sets.
# Needs: root; device servers, fail2ban, nftables, lighttpd-modules-lua; netns; about 2 min.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/device.sh"
run_as_root_or_sudo "$@"

ensure_packages "${build_packages[@]}" "${device_packages[@]}"
say "lighttpd's guess limit on the test's clocks"
timeout 60 python3 "$top/tests/device/limit_test.py"

build_targets="stream-status.cgi stream-simulator" build_program >/dev/null
trap stop_started EXIT

start_device "$top/examples/streams.json"
start_existing_lighttpd

say "bus policy; lighttpd https :$lighttpd_https_port http :$lighttpd_http_port;" \
    "nginx https :$nginx_https_port http :$nginx_http_port"
DEVICE_DIR=$device_dir STREAM_STATUS_BUS=$bus_address BUS_POLICY_DIR=$bus_policy_dir \
    POLICY=$top/deploy/dbus/stream-status.conf TEST_USER=$test_user TEST_PASSWORD=$test_password \
    WEB_USER=$web_user EXISTING_PAGE=$existing_page FAIL2BAN_FILTERS=$top/deploy/fail2ban/filter.d \
    SERVER_ENV_MARKER=$server_env_marker SCRAPE_DIR=$scrape_dir \
    SCRAPE_REFUSED="$(printf '%s\n' "${scrape_refused[@]}")" timeout 300 \
    /usr/bin/python3 "$top/tests/device/device_test.py" \
    "existing=$existing_port:$existing_https_port:$existing_login_log:$existing_logs" \
    "lighttpd=digest:$lighttpd_http_port:$lighttpd_https_port:$lighttpd_login_log:$lighttpd_logs" \
    "nginx=basic:$nginx_http_port:$nginx_https_port:$nginx_login_log:$nginx_logs"
say "every curl example of the documents on a device's URL, checked against docs/openapi.yaml"
OPENAPI=$top/docs/openapi.yaml timeout 120 /usr/bin/python3 "$top/tests/http/doc_curl_test.py" \
    device "$device_dir/stream-status.crt" "$test_password" \
    "lighttpd=digest:$lighttpd_https_port" "nginx=basic:$nginx_https_port"
check_fail2ban_jails
check_fcgiwrap_dropin

say "the nftables rule per client address, in a network namespace of its own"
check_nftables_rule

say "guesses from every address of one IPv6 /64, in a network namespace of its own"
check_network_limits

say "trickling connections from many addresses, in a network namespace of its own"
check_trickles 64
