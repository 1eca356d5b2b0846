#!/usr/bin/env bash
# The status page in a real browser: headless Chromium driven through WebDriver against the
# demo's lighttpd configuration, a private bus and the simulator, on a free loopback port.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"

ensure_packages "${build_packages[@]}" dbus-daemon lighttpd curl python3 chromium \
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

free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A free port can be taken between the probe and the bind: then try another. The page must come
# from our lighttpd, not from whatever took the port.
port=
for attempt in 1 2 3 4 5; do
    candidate=$(free_port)
    if start_lighttpd "$candidate" "$routes" && kill -0 "${started_pids[-1]}" 2>/dev/null &&
        curl -sf --max-time 5 "http://127.0.0.1:$candidate/" | cmp -s - "$top/web/index.html"; then
        port=$candidate
        break
    fi
    say "lighttpd could not serve on :$candidate (attempt $attempt), trying another port"
done
[ -n "$port" ] || { echo "lighttpd found no free port" >&2; exit 1; }

say "the status page in headless Chromium against lighttpd :$port"
started=$SECONDS
BASE_URL=http://127.0.0.1:$port BUS=$bus_address WORK_DIR=$work_dir \
    SIMULATOR=$build_dir/tools/stream-simulator/stream-simulator \
    EXAMPLES=$top/examples/streams.json SCREENSHOT=$build_dir/status-page.png \
    timeout 300 /usr/bin/python3 "$top/tests/browser/browser_test.py"
echo "browser cases: $((SECONDS - started)) s; screenshot in $build_dir/status-page.png"
