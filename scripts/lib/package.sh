# Checks a built Debian package: lintian, the files it must and must not carry; then unpacks it
# into a scratch root (no dpkg database touched) and runs the installed program as a web server
# would, once without a bus and once against a private bus with the native simulator.
# Sourced after common.sh and services.sh.
# shellcheck shell=bash

# check_package DEB [launcher words...]: the launcher runs a foreign binary (qemu).
check_package() {
    ensure_packages lintian
    local deb=$1
    shift
    local launcher=("$@")
    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    case "$depends" in *libjansson4*libglib2.0-0* | *libglib2.0-0*libjansson4*) ;;
    *) echo "$deb: Depends lacks libjansson4 or libglib2.0-0: $depends" >&2; return 1 ;;
    esac
    say "$(basename "$deb"): Depends: $depends"

    local root
    root=$(mktemp -d /tmp/stream-status-root.XXXXXX)
    dpkg -x "$deb" "$root"
    local program=$root/usr/lib/cgi-bin/stream-status.cgi
    [ -x "$program" ] || { echo "$deb: no $program" >&2; rm -rf "$root"; return 1; }
    local file
    for file in etc/lighttpd/conf-available/50-stream-status.conf \
        usr/share/stream-status/lighttpd/stream-status.conf \
        usr/share/stream-status/lighttpd/stream-status-login.conf \
        usr/share/dbus-1/system.d/stream-status.conf \
        usr/share/doc/stream-status/copyright usr/share/doc/stream-status/changelog.gz \
        usr/share/doc/stream-status/deploy.md \
        usr/share/doc/stream-status/examples/lighttpd/lighttpd.conf \
        usr/share/doc/stream-status/examples/nginx/stream-status.conf \
        usr/share/doc/stream-status/examples/nginx/stream-status-params.conf \
        usr/share/doc/stream-status/examples/nginx/fcgiwrap.default; do
        [ -e "$root/$file" ] || { echo "$deb: no /$file" >&2; rm -rf "$root"; return 1; }
    done
    # Nothing the package does not need: no key, no users file, nothing enabled in lighttpd.
    if dpkg-deb -c "$deb" | grep -E '\.(key|pem|htdigest|htpasswd)$|conf-enabled' >&2; then
        echo "$deb: carries a key, a users file or an enabled configuration" >&2
        rm -rf "$root"
        return 1
    fi
    # Lintian's errors fail the check; its warnings are shown.
    say "lintian $(basename "$deb")"
    if ! lintian --fail-on error "$deb"; then
        echo "$deb: lintian reports errors" >&2
        rm -rf "$root"
        return 1
    fi

    local page
    for page in "$top"/web/*; do
        cmp -s "$page" "$root/usr/share/stream-status/web/$(basename "$page")" ||
            { echo "$deb: the status page lacks $(basename "$page")" >&2; rm -rf "$root"; return 1; }
    done
    if [ -e "$top/deploy/lighttpd/stream-status.conf" ] &&
        ! grep -qF 'var.stream_status_page = "/usr/share/stream-status/web"' \
            "$root/etc/lighttpd/conf-available/50-stream-status.conf"; then
        echo "$deb: the lighttpd configuration does not say where the page is" >&2
        rm -rf "$root"
        return 1
    fi

    local status=0
    check_installed_answer "$program" '{"context":"pkg","method":"getSupportedVersions"}' \
        unix:path=/nonexistent/bus '"apiVersions"' || status=1
    start_private_bus && start_simulator "$top/examples/streams.json" || status=1
    [ $status -ne 0 ] || check_installed_answer "$program" \
        '{"apiVersion":"1.0","context":"pkg","method":"getAllStreams"}' "$bus_address" \
        '"user_agent": "' || status=1
    stop_started
    work_dir=
    rm -rf "$root"
    return $status
}

# Runs the installed program once: status 200, a Content-Length equal to the bytes of the body,
# and the expected text in the body.
check_installed_answer() {
    local program=$1 body=$2 bus=$3 expected=$4
    local out=$root/response
    printf '%s' "$body" | env -i DBUS_SYSTEM_BUS_ADDRESS="$bus" REQUEST_METHOD=POST \
        CONTENT_LENGTH=${#body} CONTENT_TYPE=application/json GATEWAY_INTERFACE=CGI/1.1 \
        "${launcher[@]}" "$program" >"$out"
    local header_bytes total announced
    header_bytes=$(sed -n '1,/^\r$/p' "$out" | wc -c)
    total=$(wc -c <"$out")
    announced=$(sed -n 's/^Content-Length: \([0-9]*\)\r$/\1/p' "$out")
    if ! grep -q $'^Status: 200 OK\r$' "$out" || [ "$announced" != $((total - header_bytes)) ] ||
        ! tail -c +$((header_bytes + 1)) "$out" | grep -qF "$expected"; then
        echo "unexpected answer from the installed program to $body:" >&2
        cat -A "$out" >&2
        return 1
    fi
    say "installed program answered $(sed -n 's/.*"method": "\(.*\)".*/\1/p' "$out"):" \
        "$announced bytes, as announced"
}

# A cross test stage: cross_stage ARCH WHAT-FILE-SAYS QEMU. Builds with warnings as errors,
# runs the tests under emulation, checks the architecture and runs the package.
cross_stage() {
    local arch=$1 machine=$2 qemu=$3
    rm -f "$top/build-$arch"/stream-status_*.deb
    # Every emulated program start costs a few hundred milliseconds, and emulated GLib reads a
    # large answer several times slower: fewer damaged answers and streams (a smaller machine
    # would otherwise near GLib's call timeout), and more time for each test and child.
    STREAM_STATUS_MALFORMED_RUNS=100 STREAM_STATUS_MANY_STREAMS=2000 STREAM_STATUS_TIMEOUT_SCALE=3 \
        "$top/scripts/cross" "$arch" --test -DSTREAM_STATUS_WERROR=ON -DSTREAM_STATUS_TESTS=ON \
        -DSTREAM_STATUS_TEST_TIMEOUT=300
    local program
    for program in "$top/build-$arch/stream-status.cgi" "$top/build-$arch/tests/integration_tests"; do
        file -L "$program" | grep -qF "$machine" ||
            { echo "not built for $arch: $(file -L "$program")" >&2; return 1; }
    done
    # The native simulator serves the emulated program, as on the device's bus.
    build_targets=stream-simulator build_program >/dev/null
    check_package "$top/build-$arch"/stream-status_*_"$arch".deb "$(command -v "$qemu")" -L /
}
