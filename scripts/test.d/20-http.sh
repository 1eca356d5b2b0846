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
say "every curl example of the documents on the demo's URL, checked against docs/openapi.yaml"
OPENAPI=$top/docs/openapi.yaml timeout 120 /usr/bin/python3 "$top/tests/http/doc_curl_test.py" \
    plain "lighttpd=$lighttpd_port" "nginx=$nginx_port"
stop_started

say "scripts/demo --once on a free port"
# The demo runs as the leader of a process group of its own, so that whatever it started and
# failed to stop is found afterwards by its group. As root it also gets a /tmp of its own (a
# fresh directory bound there in a mount namespace of its own), which must be empty once it has
# ended: what it leaves behind shows there and nowhere else, whatever else runs on the machine.
# Everything it needs is installed by now, so a stub dpkg-query there says curl is not, and the
# demo goes the way it goes on a new machine: apt's lists refreshed, a package installed (curl,
# which apt finds is there already).
demo_log=$(mktemp /tmp/stream-status-demo.XXXXXX)
demo_err=$(mktemp /tmp/stream-status-demo-err.XXXXXX)
demo_tmp=
demo_run=()
case "$top/ $build_dir/" in
*/tmp/*) ;; # a tree under /tmp would be hidden from the demo by its own /tmp
*) if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
       demo_tmp=$(mktemp -d /tmp/stream-status-demo-tmp.XXXXXX)
       chmod 1777 "$demo_tmp"
       mkdir -p "$build_dir/demo-new-machine"
       printf '%s\n' '#!/bin/sh' 'for a; do [ "$a" = curl ] && exit 1; done' \
           'exec /usr/bin/dpkg-query "$@"' \
           >"$build_dir/demo-new-machine/dpkg-query"
       chmod +x "$build_dir/demo-new-machine/dpkg-query"
       demo_run=(env "PATH=$build_dir/demo-new-machine:$PATH" unshare -m --propagation private
                 sh -c 'mount --bind "$0" /tmp && exec "$@"' "$demo_tmp")
   fi ;;
esac
setsid "${demo_run[@]}" timeout 120 "$top/scripts/demo" --once --port 0 >"$demo_log" 2>"$demo_err" &
demo_pid=$!
demo_status=0
wait "$demo_pid" || demo_status=$?
demo_out=$(cat "$demo_log")
demo_errors=$(cat "$demo_err")
rm -f "$demo_log" "$demo_err"
if group_running "$demo_pid"; then
    echo "scripts/demo --once left processes running:" >&2
    list_group "$demo_pid" >&2
    kill -KILL -- "-$demo_pid" 2>/dev/null || true
    exit 1
fi
[ "$demo_status" -eq 0 ] || {
    echo "scripts/demo --once failed ($demo_status):" >&2
    printf '%s\n' "$demo_out" "$demo_errors" >&2
    exit 1
}
# Quiet: what a person sees first is the demo's own output. Its standard error holds at most the
# scripts' own progress lines (`==> `), never a warning of cmake, the compiler, apt or debconf.
if noise=$(grep -v -e '^==> ' -e '^$' <<<"$demo_errors"); then
    echo "scripts/demo --once wrote to its standard error, before its first lines:" >&2
    echo "$noise" >&2
    exit 1
fi
first_line=$(grep -m1 . <<<"$demo_out")
case "$first_line" in
'Serving http://'*) ;;
*) echo "scripts/demo --once begins with '$first_line', not with where it serves" >&2; exit 1 ;;
esac
# Nothing left behind: neither in its /tmp nor as the apt lock file it once made there.
if [ -n "$demo_tmp" ]; then
    left=$(cd "$demo_tmp" && find . -mindepth 1 -maxdepth 1 | sed 's|^\.|/tmp|')
    rm -rf "$demo_tmp"
    [ -z "$left" ] ||
        { echo "scripts/demo --once left behind in /tmp:" >&2; echo "$left" >&2; exit 1; }
else
    echo "(not root: the demo's /tmp is the machine's, so only its lock file is looked for)"
    [ ! -e /tmp/stream-status-apt.lock ] ||
        { echo "scripts/demo --once left /tmp/stream-status-apt.lock" >&2; exit 1; }
fi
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
