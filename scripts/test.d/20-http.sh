#!/usr/bin/env bash
# HTTP tests end to end: lighttpd (the demo's configuration) and nginx with fcgiwrap, each on
# loopback in front of the built program, a private bus and the simulator; then the demo itself.
# Needs: lighttpd, nginx-light, fcgiwrap, curl, python3-jsonschema; about 5 s after the build.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"

# Each server takes a free port of its own and reports it; nothing here assumes a fixed one.

ensure_packages "${build_packages[@]}" dbus-daemon lighttpd nginx-light fcgiwrap curl \
    python3 python3-jsonschema python3-yaml
build_targets="stream-status.cgi stream-simulator" build_program >/dev/null
trap stop_started EXIT

start_private_bus
start_simulator "$top/examples/streams.json"

# The fault routes preload a shim that makes jansson's json_dump_callback fail, the only way
# to reach the program's internal-error answers over HTTP.
shim=$work_dir/fail_json_dump.so
cc -shared -fPIC -Wall -Wextra -Werror -o "$shim" "$top/tests/http/fail_json_dump.c" -ldl

# The fault routes run the program through mod_cgi, which the demo's configuration (through
# fcgiwrap) does not load itself.
fault_lighttpd() {
    cat <<CONF
server.modules += ("mod_cgi")
\$HTTP["url"] == "/fault/$1" {
    alias.url += ("/fault/$1" => var.stream_status_program)
    cgi.assign = ("" => "")
    setenv.set-environment = ("DBUS_SYSTEM_BUS_ADDRESS" => "$bus_address",
                              "LD_PRELOAD" => "$shim", "FAIL_JSON_DUMP" => "$1")
}
CONF
}
# $1: the location, then further directives.
location_nginx() {
    local where=$1
    shift
    cat <<CONF
location = $where {
    include $top/deploy/nginx/stream-status-params.conf;
    fastcgi_param SCRIPT_FILENAME $build_dir/stream-status.cgi;
    fastcgi_param DBUS_SYSTEM_BUS_ADDRESS $bus_address;
    $*
    fastcgi_pass unix:$work_dir/fcgiwrap.sock;
}
CONF
}

start_lighttpd 0 "$(fault_lighttpd indented)" "$(fault_lighttpd all)"
start_nginx 0 \
    "$(location_nginx /fault/indented "fastcgi_param LD_PRELOAD $shim; fastcgi_param FAIL_JSON_DUMP indented;")" \
    "$(location_nginx /fault/all "fastcgi_param LD_PRELOAD $shim; fastcgi_param FAIL_JSON_DUMP all;")" \
    "$(location_nginx /streamed "fastcgi_request_buffering off;")"

say "HTTP cases and load against lighttpd :$lighttpd_port and nginx :$nginx_port"
STREAM_STATUS_CGI=$build_dir/stream-status.cgi STREAM_STATUS_BUS=$bus_address FAIL_SHIM=$shim \
    OPENAPI=$top/docs/openapi.yaml timeout 300 /usr/bin/python3 "$top/tests/http/http_test.py" \
    "lighttpd=$lighttpd_port:$work_dir/lighttpd-error.log" \
    "nginx=$nginx_port:$work_dir/nginx/error.log,$work_dir/fcgiwrap.log"
stop_started

say "scripts/demo --once on a free port"
# The demo runs as the leader of a process group of its own, so that whatever it started and
# failed to stop is found afterwards by its group.
demo_log=$(mktemp /tmp/stream-status-demo.XXXXXX)
setsid timeout 120 "$top/scripts/demo" --once --port 0 >"$demo_log" &
demo_pid=$!
demo_status=0
wait "$demo_pid" || demo_status=$?
demo_out=$(cat "$demo_log")
rm -f "$demo_log"
if group_running "$demo_pid"; then
    echo "scripts/demo --once left processes running:" >&2
    list_group "$demo_pid" >&2
    kill -KILL -- "-$demo_pid" 2>/dev/null || true
    exit 1
fi
[ "$demo_status" -eq 0 ] || { echo "scripts/demo --once failed ($demo_status):" >&2; echo "$demo_out" >&2; exit 1; }
demo_port=$(sed -n 's|^Serving http://127.0.0.1:\([0-9]*\)/.*|\1|p' <<<"$demo_out")
[ -n "$demo_port" ] || { echo "the demo did not say where it served:" >&2; echo "$demo_out" >&2; exit 1; }
for want in "curl -s -H 'Content-Type: application/json' -d '{\"apiVersion\":\"1.0\",\"context\":\"demo\",\"method\":\"getAllStreams\"}' http://127.0.0.1:$demo_port/api/stream-status.cgi" \
            'HTTP/1.1 200 OK' '"id": 4' '"apiVersions": [' \
            "The status page: http://127.0.0.1:$demo_port/" 'kill -HUP '; do
    grep -qF -- "$want" <<<"$demo_out" || { echo "the demo's output lacks: $want" >&2; exit 1; }
done
# The program by hand against the demo's bus, as the demo prints it and runs it once.
grep -qE "^  printf '%s' '.*' \| REQUEST_METHOD=POST CONTENT_LENGTH=[0-9]+ DBUS_SYSTEM_BUS_ADDRESS='unix:[^']+' /.*/stream-status.cgi\$" <<<"$demo_out" &&
    grep -qx 'Status: 200 OK' <<<"$demo_out" ||
    { echo "the demo's output lacks the program by hand:" >&2; echo "$demo_out" >&2; exit 1; }
# The documented example answer is the demo's, byte for byte.
demo_copy=$(mktemp /tmp/stream-status-demo-out.XXXXXX)
printf '%s\n' "$demo_out" >"$demo_copy"
example_status=0
python3 "$top/tests/docs/shown_example.py" --part "$top/docs/api.md" \
    'The answer to that request, as `scripts/demo` gives it' "$demo_copy" || example_status=$?
rm -f "$demo_copy"
[ "$example_status" -eq 0 ] || exit 1
echo "demo output as expected, nothing of it left running"
