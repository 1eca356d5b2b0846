# Checks the built Debian packages: their relations, lintian, the files they must and must not
# carry, the hardening of their programs and the realm postinst makes; then unpacks them into a
# scratch root (no dpkg database touched) and runs the installed program as a web server would,
# once without a bus, once against a private bus with the native simulator, and once against a
# bus like the system bus with the installed simulator, its fixture and both packages' policies.
# Sourced after common.sh and services.sh; the last run needs root.
# shellcheck shell=bash
# A library: its variables are set and read by the scripts that source it, which shellcheck
# cannot see from this file alone.
# shellcheck disable=SC2034,SC2154

installed_program=usr/libexec/stream-status/stream-status.cgi
simulator_program=usr/bin/stream-simulator
simulator_fixture=usr/share/stream-status-simulator/streams.json

# check_package MAIN-DEB [launcher words...]: the launcher runs a foreign binary (qemu). The
# simulator's package lies beside MAIN-DEB.
check_package() {
    ensure_packages lintian binutils util-linux
    local deb=$1
    shift
    local launcher=("$@")
    local simulator_deb=${deb/\/stream-status_//stream-status-simulator_}
    [ -f "$simulator_deb" ] || { echo "no $simulator_deb beside $deb" >&2; return 1; }
    check_relations "$deb" || return 1

    local root status=0
    root=$(mktemp -d /tmp/stream-status-root.XXXXXX)
    chmod 755 "$root"
    dpkg -x "$deb" "$root"
    dpkg -x "$simulator_deb" "$root"
    local programs
    mapfile -t programs < <(installed_programs)
    check_package_files "$deb" "$simulator_deb" && check_realm_script "$deb" &&
        check_prerm_script "$deb" && check_hardening "${programs[@]}" || status=1
    local one
    for one in "$deb" "$simulator_deb"; do
        # Every tag, pedantic ones too, is shown; an error or a warning fails the check (what
        # is so by design is overridden, with its reason, in cmake/debian/lintian/).
        say "lintian --pedantic $(basename "$one")"
        lintian --pedantic --display-info --fail-on error,warning "$one" ||
            { echo "$one: lintian reports errors or warnings" >&2; status=1; }
    done
    if [ $status -eq 0 ]; then
        local program=$root/$installed_program
        check_installed_answer "$program" '{"context":"pkg","method":"getSupportedVersions"}' \
            unix:path=/nonexistent/bus '"apiVersions"' || status=1
        start_private_bus && start_simulator "$top/examples/streams.json" || status=1
        [ $status -ne 0 ] || check_installed_answer "$program" \
            '{"apiVersion":"1.0","context":"pkg","method":"getAllStreams"}' "$bus_address" \
            '"user_agent": "' || status=1
        stop_started
        work_dir=
        [ $status -ne 0 ] || check_installed_simulator || status=1
    fi
    rm -rf "$root"
    return $status
}

# The relations: the computed libraries and the system bus; web servers, fcgiwrap, a syslog
# daemon and the per-address limits only suggested (journald takes syslog() lines on systemd
# devices and provides no system-log-daemon, so nothing stronger may name one).
check_relations() {
    local deb=$1 depends suggests recommends library
    depends=$(dpkg-deb -f "$deb" Depends)
    suggests=$(dpkg-deb -f "$deb" Suggests)
    recommends=$(dpkg-deb -f "$deb" Recommends)
    for library in 'libc6 (>= ' 'libglib2.0-0 (>= ' 'libjansson4 (>= ' \
        'default-dbus-system-bus | dbus-system-bus'; do
        [[ ", $depends, " == *", $library"* ]] ||
            { echo "$deb: Depends lacks $library: $depends" >&2; return 1; }
    done
    [ "$suggests" = "lighttpd | nginx, lighttpd-modules-lua, fcgiwrap, rsyslog | system-log-daemon, fail2ban, nftables" ] ||
        { echo "$deb: Suggests: $suggests" >&2; return 1; }
    case "$depends, $recommends" in *syslog*)
        echo "$deb: a syslog daemon is more than suggested: $depends; $recommends" >&2
        return 1 ;;
    esac
    say "$(basename "$deb"): Depends: $depends; Recommends: $recommends; Suggests: $suggests"
}

# The files of both packages, unpacked in $root.
check_package_files() {
    local deb=$1 simulator_deb=$2 file
    for file in "$installed_program" usr/libexec/stream-status/stream-metrics.cgi \
        usr/sbin/stream-status-passwd usr/libexec/stream-status/lighttpd-realm \
        usr/libexec/stream-status/lighttpd-scrape-ca \
        "$simulator_program"; do
        [ -x "$root/$file" ] || { echo "no executable /$file" >&2; return 1; }
    done
    for file in etc/lighttpd/conf-available/50-stream-status.conf \
        usr/share/stream-status/lighttpd/stream-status.conf \
        usr/share/stream-status/lighttpd/stream-status-login.conf \
        usr/share/stream-status/lighttpd/stream-metrics.conf \
        usr/share/stream-status/lighttpd/stream-metrics-login.conf \
        usr/share/stream-status/lighttpd/stream-status-limit.lua \
        usr/share/stream-status/lighttpd/stream-status-program-env.lua \
        usr/share/stream-status/lighttpd/stream-status-login-log.lua \
        usr/share/stream-status/lighttpd/stream-status-https.lua \
        usr/share/dbus-1/system.d/stream-status.conf \
        usr/share/doc/stream-status/copyright usr/share/doc/stream-status/changelog.gz \
        usr/share/doc/stream-status/deploy.md \
        usr/share/doc/stream-status/examples/lighttpd/lighttpd.conf \
        usr/share/doc/stream-status/examples/nginx/stream-status.conf \
        usr/share/doc/stream-status/examples/nginx/stream-status-params.conf \
        usr/share/doc/stream-status/examples/nginx/stream-status-scrape.conf \
        usr/share/doc/stream-status/examples/nginx/fcgiwrap.default \
        usr/share/doc/stream-status/examples/nginx/fcgiwrap.service.d/stream-status.conf \
        usr/share/doc/stream-status/examples/nftables/stream-status.nft \
        usr/share/doc/stream-status/examples/fail2ban/filter.d/stream-status-lighttpd.conf \
        usr/share/doc/stream-status/examples/fail2ban/filter.d/stream-status-nginx.conf \
        usr/share/doc/stream-status/examples/fail2ban/jail.d/stream-status.conf \
        usr/share/doc/stream-status/examples/fail2ban/action.d/stream-status-nftables.conf \
        usr/share/doc/stream-status/monitoring.md \
        usr/share/doc/stream-status/examples/prometheus/prometheus.yml \
        usr/share/doc/stream-status/examples/prometheus/devices.yml \
        usr/share/doc/stream-status/examples/prometheus/stream-status-rules.yml \
        usr/share/doc/stream-status/examples/prometheus/stream-status-rules.test.yml \
        usr/share/doc/stream-status/examples/prometheus/consoles/stream-status.html \
        usr/share/doc/stream-status/examples/prometheus/consoles/stream-status-device.html \
        usr/share/doc/stream-status/examples/prometheus/console_libraries/stream-status.lib \
        "$simulator_fixture" usr/share/dbus-1/system.d/stream-simulator.conf \
        usr/share/doc/stream-status-simulator/copyright \
        usr/share/doc/stream-status-simulator/changelog.gz \
        usr/share/man/man8/stream-status-passwd.8.gz usr/share/man/man1/stream-simulator.1.gz; do
        [ -e "$root/$file" ] || { echo "no /$file in the packages" >&2; return 1; }
    done
    # Nothing the package does not need: no key, no users file, nothing enabled in lighttpd, no
    # realm (each device makes its own), nothing where a web server maps CGI by default.
    if dpkg-deb -c "$deb" | grep -E '\.(key|pem|htdigest|htpasswd)$|conf-enabled|/realm$|/cgi-bin/' >&2; then
        echo "$deb: carries a key, a users file, a realm, an enabled configuration or a CGI directory" >&2
        return 1
    fi
    # The main package's file name is the one the guide and the scripts name.
    [[ "$(basename "$deb")" =~ ^stream-status_[0-9.]+_[a-z0-9]+\.deb$ ]] ||
        { echo "$deb: not named stream-status_VERSION_ARCH.deb" >&2; return 1; }
    dpkg-deb -f "$simulator_deb" Description | grep -q 'TEST ONLY' ||
        { echo "$simulator_deb: its description does not say TEST ONLY" >&2; return 1; }
    # The simulator's policy lets root own the service's name, and nothing else.
    grep -qF '<policy user="root">' "$root/usr/share/dbus-1/system.d/stream-simulator.conf" ||
        { echo "stream-simulator.conf: no policy for root" >&2; return 1; }

    local page
    for page in "$top"/web/*; do
        cmp -s "$page" "$root/usr/share/stream-status/web/$(basename "$page")" ||
            { echo "$deb: the status page lacks $(basename "$page")" >&2; return 1; }
    done
    if ! grep -qF 'var.stream_status_page = "/usr/share/stream-status/web"' \
        "$root/etc/lighttpd/conf-available/50-stream-status.conf"; then
        echo "$deb: the lighttpd configuration does not say where the page is" >&2
        return 1
    fi
    # Every configuration names the program where the package puts it.
    for file in etc/lighttpd/conf-available/50-stream-status.conf \
        usr/share/doc/stream-status/examples/lighttpd/lighttpd.conf \
        usr/share/doc/stream-status/examples/nginx/stream-status.conf; do
        grep -qF "/$installed_program" "$root/$file" ||
            { echo "/$file does not name /$installed_program" >&2; return 1; }
        if grep -n 'cgi-bin' "$root/$file" >&2; then
            echo "/$file names a CGI directory" >&2
            return 1
        fi
    done
}

# postinst makes the device's realm once: 12 random hex digits, a line of its own, kept when
# present; postrm removes it on purge. Run with DPKG_ROOT in scratch roots, as dpkg would.
check_realm_script() {
    local deb=$1 control realms=() i realm_root realm mode
    control=$(mktemp -d /tmp/stream-status-control.XXXXXX)
    dpkg-deb -e "$deb" "$control"
    for i in 1 2; do
        realm_root=$control/root$i
        mkdir -p "$realm_root"
        DPKG_ROOT=$realm_root sh "$control/postinst" configure
        realm=$(cat "$realm_root/etc/stream-status/realm")
        mode=$(stat -c %a "$realm_root/etc/stream-status/realm")
        if ! [[ "$realm" =~ ^stream-status@[0-9a-f]{12}$ ]] || [ "$mode" != 644 ]; then
            echo "postinst made the realm \"$realm\", mode $mode" >&2
            rm -rf "$control"
            return 1
        fi
        DPKG_ROOT=$realm_root sh "$control/postinst" configure 1.0.0
        [ "$(cat "$realm_root/etc/stream-status/realm")" = "$realm" ] ||
            { echo "postinst replaced the realm on upgrade" >&2; rm -rf "$control"; return 1; }
        realms+=("$realm")
    done
    [ "${realms[0]}" != "${realms[1]}" ] ||
        { echo "two installs made the same realm ${realms[0]}" >&2; rm -rf "$control"; return 1; }
    # An owner's own realm stays.
    echo "Studio A" >"$realm_root/etc/stream-status/realm"
    DPKG_ROOT=$realm_root sh "$control/postinst" configure
    [ "$(cat "$realm_root/etc/stream-status/realm")" = "Studio A" ] ||
        { echo "postinst replaced the owner's realm" >&2; rm -rf "$control"; return 1; }
    DPKG_ROOT=$realm_root sh "$control/postrm" purge
    [ ! -e "$realm_root/etc/stream-status" ] ||
        { echo "purge left /etc/stream-status" >&2; rm -rf "$control"; return 1; }
    rm -rf "$control"
    say "postinst: realms ${realms[*]}, kept on upgrade and when the owner's; removed on purge"
}

# prerm remove disables the lighttpd snippet under DPKG_ROOT and nowhere else: in a mount
# namespace of its own, /etc/lighttpd/conf-enabled is a scratch one holding the same link, and
# it must stay; an upgrade keeps the root's link, and a removal takes it.
check_prerm_script() {
    local deb=$1 control link=etc/lighttpd/conf-enabled/50-stream-status.conf
    control=$(mktemp -d /tmp/stream-status-control.XXXXXX)
    dpkg-deb -e "$deb" "$control"
    mkdir -p "$control/root/etc/lighttpd/conf-enabled"
    ln -s ../conf-available/50-stream-status.conf "$control/root/$link"
    if ! unshare --mount sh -c '
        mount -t tmpfs scratch /etc/lighttpd/conf-enabled
        ln -s ../conf-available/50-stream-status.conf "/$2"
        DPKG_ROOT=$1/root sh "$1/prerm" upgrade 1.0.0
        [ -L "$1/root/$2" ] || { echo "prerm upgrade removed the root'\''s link" >&2; exit 1; }
        DPKG_ROOT=$1/root sh "$1/prerm" remove
        ! [ -L "$1/root/$2" ] || { echo "prerm remove left the root'\''s link" >&2; exit 1; }
        [ -L "/$2" ] || { echo "prerm remove under DPKG_ROOT removed /$2" >&2; exit 1; }
    ' check "$control" "$link"; then
        rm -rf "$control"
        return 1
    fi
    rm -rf "$control"
    say "prerm: the snippet disabled on removal under DPKG_ROOT alone, kept on upgrade"
}

# Prints every ELF program unpacked in $root.
installed_programs() {
    local file
    while IFS= read -r -d '' file; do
        [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] && printf '%s\n' "$file"
    done < <(find "$root" -type f -perm -u+x -print0)
}

# Debian's hardening in each program, from readelf: immediate binding (BIND_NOW), a read-only
# relocation segment (GNU_RELRO), the stack protector and fortified libc calls.
check_hardening() {
    local program dynamic symbols
    for program in "$@"; do
        dynamic=$(readelf -dW "$program")
        symbols=$(readelf --dyn-syms -W "$program")
        grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" ||
            { echo "$program: no BIND_NOW" >&2; return 1; }
        readelf -lW "$program" | grep -q GNU_RELRO ||
            { echo "$program: no GNU_RELRO" >&2; return 1; }
        grep -qw __stack_chk_fail <<<"$symbols" ||
            { echo "$program: no stack protector (__stack_chk_fail)" >&2; return 1; }
        grep -oE '__[a-z0-9_]+_chk\b' <<<"$symbols" | grep -qvx __stack_chk ||
            { echo "$program: no fortified calls (__*_chk)" >&2; return 1; }
        say "$(basename "$program"): BIND_NOW, GNU_RELRO, __stack_chk_fail," \
            "$(grep -oE '__[a-z0-9_]+_chk\b' <<<"$symbols" | sort -u | tr '\n' ' ')"
    done
}

# The simulator as its package has it: started as root on a bus that refuses what the system
# bus refuses and lets nobody else own the service's name, with only the installed policies; the
# installed program, run as www-data, then reads the installed fixture's streams. Without the
# simulator's policy, the same start is refused.
check_installed_simulator() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "the installed simulator's check needs root (its policy is for root)" >&2
        return 1
    fi
    local status=0 line policies policy
    for policies in stream-status.conf "stream-status.conf stream-simulator.conf"; do
        work_dir=$(mktemp -d /tmp/stream-status.XXXXXX)
        chmod 755 "$work_dir"
        mkdir "$work_dir/system.d"
        for policy in $policies; do
            cp "$root/usr/share/dbus-1/system.d/$policy" "$work_dir/system.d/"
        done
        sed 's/@SIMULATOR_USER@/nobody/' "$top/tests/support/system-like-bus.conf" \
            >"$work_dir/system-like-bus.conf"
        bus_config=$work_dir/system-like-bus.conf start_private_bus || status=1
        if [ $status -eq 0 ]; then
            exec {sim_fd}< <(DBUS_SYSTEM_BUS_ADDRESS=$bus_address exec "${launcher[@]}" \
                "$root/$simulator_program" "$root/$simulator_fixture" 2>&1)
            remember_started $!
            IFS= read -r -t 60 -u "$sim_fd" line || line="(nothing)"
        fi
        case "$policies:$line" in
        *simulator.conf:*ready*)
            answer_user=www-data check_installed_answer "$root/$installed_program" \
                '{"apiVersion":"1.0","context":"pkg","method":"getAllStreams"}' "$bus_address" \
                '"user_agent": "' || status=1 ;;
        *simulator.conf:*) echo "installed simulator: $line" >&2; status=1 ;;
        *:*ready*) echo "the simulator owned the name without its policy" >&2; status=1 ;;
        *) say "without its policy: $line" ;;
        esac
        stop_started
        work_dir=
        [ $status -eq 0 ] || return 1
    done
}

# Runs the installed program once (as $answer_user when set): status 200, a Content-Length
# equal to the bytes of the body, and the expected text in the body.
check_installed_answer() {
    local program=$1 body=$2 bus=$3 expected=$4 as_user=()
    [ -z "${answer_user:-}" ] ||
        as_user=(setpriv --reuid="$answer_user" --regid="$answer_user" --clear-groups --)
    local out=$root/response
    printf '%s' "$body" | env -i DBUS_SYSTEM_BUS_ADDRESS="$bus" REQUEST_METHOD=POST \
        CONTENT_LENGTH=${#body} CONTENT_TYPE=application/json GATEWAY_INTERFACE=CGI/1.1 \
        "${as_user[@]}" "${launcher[@]}" "$program" >"$out"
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
    rm -f "$top/build-$arch"/stream-status*.deb
    # Every emulated program start costs a few hundred milliseconds, and emulated GLib reads a
    # large answer several times slower: fewer damaged answers and streams (a smaller machine
    # would otherwise near GLib's call timeout), and more time for each test and child.
    STREAM_STATUS_MALFORMED_RUNS=100 STREAM_STATUS_MANY_STREAMS=2000 STREAM_STATUS_TIMEOUT_SCALE=3 \
        "$top/scripts/cross" "$arch" --test -DSTREAM_STATUS_WERROR=ON -DBUILD_TESTING=ON \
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

# check_cpack_refuses_without PROGRAM...: with each program hidden (a mount namespace of its
# own, where a non-executable file lies over it), cpack in $build_dir exits non-zero, writes no
# package and names what is missing.
check_cpack_refuses_without() {
    local missing path status
    for missing in "$@"; do
        path=$(command -v "$missing")
        status=0
        # shellcheck disable=SC2016 # $1 is the inner shell's
        (cd "$build_dir" && unshare --mount --propagation private \
            sh -c 'mount --bind /dev/null "$1" && exec cpack -G DEB' sh "$path" \
            >"$build_dir/cpack-without.log" 2>&1) || status=$?
        if [ $status -eq 0 ] || compgen -G "$build_dir/*.deb" >/dev/null ||
            ! grep -qF "without $missing" "$build_dir/cpack-without.log"; then
            echo "cpack without $missing: exit status $status, packages: $(ls "$build_dir"/*.deb 2>/dev/null)" >&2
            cat "$build_dir/cpack-without.log" >&2
            rm -f "$build_dir"/*.deb
            return 1
        fi
        say "cpack without $missing: exit status $status, no package, the error names it"
    done
}

# check_piuparts DEB...: Debian's piuparts on the packages together, in a bookworm chroot it makes
# from this machine's mirror: installed (with their dependencies, no Recommends or Suggests),
# removed and purged, with nothing left behind and the maintainer scripts' exit statuses
# checked. Needs root and apt_mirror (root.sh). Its log is $build_dir/piuparts.log.
check_piuparts() {
    ensure_packages piuparts debootstrap
    local mirror scratch status=0 log=$build_dir/piuparts.log started=$SECONDS
    mirror=$(apt_mirror)
    # /var/tmp: a tmpfs /tmp may be mounted nodev, and the chroot needs its device nodes.
    scratch=$(mktemp -d /var/tmp/stream-status-piuparts.XXXXXX)
    # SIGINT first: piuparts then takes its chroot down itself.
    timeout -s INT -k 60 600 piuparts --tmpdir "$scratch" --distribution bookworm \
        --mirror "$mirror" --no-upgrade-test "$@" >"$log" 2>&1 || status=$?
    unmount_under "$scratch"
    rm -rf --one-file-system "$scratch"
    if [ "$status" -ne 0 ]; then
        echo "piuparts failed (exit status $status); the end of $log:" >&2
        grep -E 'ERROR|FAIL' "$log" | tail -20 >&2
        tail -20 "$log" >&2
        return 1
    fi
    say "piuparts: $(grep -oE 'PASS: .*' "$log" | tr '\n' ' ')($((SECONDS - started)) s)"
}
