#!/usr/bin/env bash
# Load and a hung streaming service through the device configurations (lighttpd and nginx as
# started by 22-device-http.sh), over HTTPS with logins, against 10 simulated streams. About
# 2.5 minutes: each server's load runs 30 s and the hung service costs GLib's 25 s call timeout.
# The figures land in $build_dir/device-load.json.
# Needs: root; the device servers; about 2.5 minutes (load, and a hung service).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/device.sh"
run_as_root_or_sudo "$@"

ensure_packages "${build_packages[@]}" "${device_packages[@]}"
build_targets="stream-status.cgi stream-simulator" build_program >/dev/null
trap stop_started EXIT

start_device --count 10

# The bounds the configurations set: the fcgiwrap processes lighttpd starts, the workers of
# fcgiwrap for nginx.
lighttpd_bound=$(sed -n 's/^ *"max-procs" => \([0-9]*\),$/\1/p' "$top/deploy/lighttpd/stream-status.conf")
nginx_bound=$(sed -n 's/^FCGI_CHILDREN=\([0-9]*\)$/\1/p' "$top/deploy/nginx/fcgiwrap.default")
[ -n "$lighttpd_bound" ] && [ -n "$nginx_bound" ] || { echo "no bound found in deploy/" >&2; exit 1; }

say "load and a hung service: lighttpd https :$lighttpd_https_port (bound $lighttpd_bound)," \
    "nginx https :$nginx_https_port (bound $nginx_bound)"
DEVICE_DIR=$device_dir STREAM_STATUS_BUS=$bus_address SIMULATOR_PID=$simulator_pid \
    REPORT=$build_dir/device-load.json TEST_USER=$test_user TEST_PASSWORD=$test_password \
    WEB_USER=$web_user timeout 600 /usr/bin/python3 "$top/tests/device/load_test.py" \
    "lighttpd=digest:$lighttpd_https_port:$lighttpd_bound" \
    "nginx=basic:$nginx_https_port:$nginx_bound"
