#!/usr/bin/env bash
# The login command: stream-status-passwd on its own (tests/login/passwd_test.py), then logins
# it makes, changes and removes through lighttpd and nginx in the device configurations, with
# their real users files (tests/login/login_test.py).
# Needs: root; the device servers, curl; about 3 s after the build.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/device.sh"
run_as_root_or_sudo "$@"

ensure_packages "${build_packages[@]}" "${device_packages[@]}" curl
timeout 120 python3 "$top/tests/login/passwd_test.py"

build_targets="stream-status.cgi stream-simulator" build_program >/dev/null
trap stop_started EXIT
start_device "$top/examples/streams.json"
say "lighttpd https :$lighttpd_https_port, nginx https :$nginx_https_port"
CA_CERT=$device_dir/stream-status.crt REALM=$realm TEST_USER=$test_user \
    TEST_PASSWORD=$test_password timeout 300 python3 "$top/tests/login/login_test.py" \
    "lighttpd=digest:$lighttpd_https_port:$device_dir/stream-status.htdigest:lighttpd" \
    "nginx=basic:$nginx_https_port:$device_dir/stream-status.htpasswd:nginx"
