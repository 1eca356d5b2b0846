#!/usr/bin/env bash
# The status page in a real browser: headless Chromium driven through WebDriver, first against
# the demo's lighttpd configuration (a private bus, the simulator, a free loopback port), then
# through both device configurations, lighttpd (Digest) and nginx (Basic), over HTTPS with a
# login, as scripts/test.d/22-device-http.sh starts them.
# Needs: root; the device servers, chromium, chromium-driver, python3-selenium; about 21 s.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/device.sh"
run_as_root_or_sudo "$@"

ensure_packages "${build_packages[@]}" "${test_packages[@]}" "${device_packages[@]}" curl chromium \
    chromium-driver python3-selenium python3-websocket
build_targets="stream-status.cgi stream-simulator" build_program >/dev/null

say "the page's sources: nothing parsed as markup, no inline script or style"
if grep -nE 'innerHTML|outerHTML|insertAdjacentHTML|document\.write|DOMParser|createContextualFragment|eval\(|new Function' \
    "$top"/web/*.js; then
    echo "the page must build its elements from text only" >&2
    exit 1
fi
if grep -niE '<script>|<script[^>]*>[^<]|<style|style=| on[a-z]+=|javascript:' "$top"/web/*.html; then
    echo "the page must carry no inline script or style" >&2
    exit 1
fi
echo "web/ is $(cat "$top"/web/* | wc -c) bytes"

trap stop_started EXIT
start_private_bus
printf 'someone:not-this-one\n' >"$work_dir/users"
# Test routes: the page under /locked/ whose API only answers 401 (mod_auth protects just the
# API URL there), and under /plain/ with no API behind it, so the server answers its own 404.
routes=$(cat <<CONF
server.modules += ("mod_auth", "mod_authn_file")
auth.backend = "plain"
auth.backend.plain.userfile = "$work_dir/users"
\$HTTP["url"] =^ "/locked/" {
    alias.url = ("/locked/streams/" => "$top/web/")
    \$HTTP["url"] == "/locked/api/stream-status.cgi" {
        auth.require = ("" => ("method" => "basic", "realm" => "streams", "require" => "valid-user"))
    }
}
\$HTTP["url"] =^ "/plain/" {
    alias.url = ("/plain/streams/" => "$top/web/")
}
CONF
)

# A free port, another one should lighttpd lose it before it binds.
start_lighttpd 0 "$routes"
port=$lighttpd_port
demo_bus=$bus_address

# The device side, on a bus of its own: the demo's cases run their own simulators.
start_device "$top/examples/streams.json"
# Chromium trusts the test's certificate by its key alone (an SPKI pin), and no other.
spki=$(openssl x509 -in "$device_dir/stream-status.crt" -pubkey -noout |
    openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)

say "the status page in headless Chromium against the demo's lighttpd :$port, device lighttpd" \
    "https :$lighttpd_https_port and nginx https :$nginx_https_port"
started=$SECONDS
BASE_URL=http://127.0.0.1:$port BUS=$demo_bus WORK_DIR=$work_dir \
    SIMULATOR=$build_dir/tools/stream-simulator/stream-simulator \
    EXAMPLES=$top/examples/streams.json SCREENSHOT=$build_dir/status-page.png \
    DEVICE_DIR=$device_dir STREAM_STATUS_BUS=$bus_address CERTIFICATE_SPKI=$spki \
    TEST_USER=$test_user TEST_PASSWORD=$test_password \
    timeout 300 /usr/bin/python3 "$top/tests/browser/browser_test.py" \
    "lighttpd=digest:$lighttpd_https_port:$device_dir/stream-status.htdigest" \
    "nginx=basic:$nginx_https_port:$device_dir/stream-status.htpasswd"
echo "browser cases: $((SECONDS - started)) s; screenshot in $build_dir/status-page.png"
