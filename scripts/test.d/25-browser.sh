#!/usr/bin/env bash
# The status page in a real browser: headless Chromium driven through WebDriver against the
# demo's lighttpd configuration, a private bus and the simulator, on a free loopback port.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"

ensure_packages "${build_packages[@]}" "${test_packages[@]}" dbus-daemon lighttpd curl python3 chromium \
    chromium-driver python3-selenium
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

say "the status page in headless Chromium against lighttpd :$port"
started=$SECONDS
BASE_URL=http://127.0.0.1:$port BUS=$bus_address WORK_DIR=$work_dir \
    SIMULATOR=$build_dir/tools/stream-simulator/stream-simulator \
    EXAMPLES=$top/examples/streams.json SCREENSHOT=$build_dir/status-page.png \
    timeout 300 /usr/bin/python3 "$top/tests/browser/browser_test.py"
echo "browser cases: $((SECONDS - started)) s; screenshot in $build_dir/status-page.png"
