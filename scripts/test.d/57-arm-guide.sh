#!/usr/bin/env bash
# docs/deploy.md as written on the device's own processors: for arm64 and for armhf, a bare
# Debian bookworm root of that architecture (its programs run by qemu-user-static through
# binfmt_misc) gets the packages scripts/cross builds for it, and the guide's marked blocks run
# in it as stage 27 runs them: arm64 with lighttpd, armhf with nginx and fcgiwrap. Then stage
# 27's checks of the device: the answer with the login (the bus policy letting the program ask
# the simulator's ARM build), the certificate for the root's host name, the safe defaults with
# /metrics to the scraper's certificate, the page in the host's Chromium through the root's
# network namespace, fail2ban banning another address; the bus policy removed (1100), then
# the guide's upgrade to a higher version (VERSION+local1, as the guide says to number one)
# bringing it back; and the purge. The bare roots are cached between runs (root.sh's
# cached_root). The architectures run side by side, each in a run of its own.
# STREAM_STATUS_ARM_GUIDE="armhf:lighttpd" (say) runs other pairs.
# Needs: root; debootstrap, qemu-user-static and binfmt_misc, chromium, the apt sources' mirror,
# the cross toolchains (scripts/cross); network namespaces; about 4.5 min (both side by side).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/root.sh"
source "$top/tests/guide/guide.sh"

[ "$(id -u)" -eq 0 ] || { echo "the ARM guide stage needs root (debootstrap, chroot, binfmt_misc)" >&2; exit 1; }
ensure_packages debootstrap qemu-user-static iproute2 curl openssl python3 chromium nftables
mirror=$(apt_mirror)
read -r -a pairs <<<"${STREAM_STATUS_ARM_GUIDE:-arm64:lighttpd armhf:nginx}"
logs=$build_dir/arm-guide-logs
for pair in "${pairs[@]}"; do ensure_binfmt "${pair%%:*}"; done

# Each architecture in a run of its own, side by side: an emulated root keeps about one core
# busy at a time (apt, dpkg and the maintainer scripts one after another), so two take hardly
# longer than one. Their output is printed whole, each after its run.
if [ ${#pairs[@]} -gt 1 ]; then
    runs=$(mktemp -d /var/tmp/stream-status-arm-guide-runs.XXXXXX)
    trap 'stop_started; rm -rf "$runs"' EXIT
    trap 'exit 130' INT TERM
    rm -rf "$logs"
    declare -A run_pids
    for pair in "${pairs[@]}"; do
        STREAM_STATUS_ARM_GUIDE=$pair STREAM_STATUS_ARM_GUIDE_PART=1 bash "$0" >"$runs/${pair%%:*}.out" 2>&1 &
        run_pids[$pair]=$!
        remember_started "$!"
    done
    failed=0
    for pair in "${pairs[@]}"; do
        status=0
        wait "${run_pids[$pair]}" || status=$?
        cat "$runs/${pair%%:*}.out"
        [ "$status" -eq 0 ] || { echo "$pair: the run exited $status" >&2; failed=1; }
    done
    started_pids=()
    exit "$failed"
fi

# /var/tmp, not /tmp: a tmpfs /tmp may be mounted nodev, and the roots need their device nodes.
work=$(mktemp -d /var/tmp/stream-status-arm-guide.XXXXXX)
root=
device_net_pid=
finish() {
    local status=$?
    take_device_down || status=1
    [ -n "${STREAM_STATUS_ARM_GUIDE_PART:-}" ] || rm -rf "$logs"
    mkdir -p "$logs"
    cp "$work"/*.log "$logs/" 2>/dev/null || true
    [ "$status" -eq 0 ] || echo "the ARM guide stage's logs: $logs/" >&2
    unmount_under "$work"
    rm -rf --one-file-system "$work"
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM
password=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
upgrade_block=$work/upgrade-block.sh
guide_upgrade_block "$upgrade_block"

# in_device_logged COMMAND: a shell command in the root, in its own network, logged.
in_device_logged() {
    printf '\n==> %s\n' "$1" >>"$guide_log"
    timeout --foreground 300 nsenter --net="/proc/$device_net_pid/ns/net" "${device_online[@]}" \
        sh -ec "cd /root && $1" </dev/null >>"$guide_log" 2>&1 ||
        { echo "$arch: in the root: $1 failed; the end of $guide_log:" >&2; tail -30 "$guide_log" >&2; return 1; }
}

# restart_server: as the guide's section 6 starts it, for an upgrade's new shared files.
restart_server() {
    if [ "$server" = nginx ]; then
        in_device_logged "/etc/init.d/fcgiwrap restart; /etc/init.d/nginx restart"
    else
        in_device_logged "/etc/init.d/lighttpd restart"
    fi
}

# check_upgrade: the policy removed, the guide's upgrade command with the higher version's
# package, the bus reloaded and the server restarted as the guide says after it: the new version
# installed, its policy back, the logins kept.
check_upgrade() {
    check_removed_policy
    cp "$work/upgrade-$arch"/stream-status_*.deb "$root/root/"
    rm "$root"/root/stream-status_"$version"_*.deb
    run_upgrade_started=$SECONDS
    printf '\n==> the upgrade (docs/deploy.md, <!-- upgrade-test -->):\n' >>"$guide_log"
    timeout --foreground 300 "${device_online[@]}" sh -ec "cd /root && $(cat "$upgrade_block")" \
        </dev/null >>"$guide_log" 2>&1 ||
        { echo "$arch: the guide's upgrade failed; the end of $guide_log:" >&2; tail -30 "$guide_log" >&2; return 1; }
    local installed
    installed=$(chroot "$root" dpkg-query -W -f='${Version}' stream-status)
    [ "$installed" = "$upgrade_version" ] ||
        { echo "$arch: after the upgrade stream-status $installed is installed" >&2; return 1; }
    [ -e "$root/usr/share/dbus-1/system.d/stream-status.conf" ] ||
        { echo "$arch: the upgrade did not bring the bus policy back" >&2; return 1; }
    in_device_logged "/etc/init.d/dbus reload"
    restart_server
    check_device
    say "$arch: upgraded $version to $installed ($((SECONDS - run_upgrade_started)) s): the policy back, the login kept"
}

# check_purge: apt-get purge takes every file of the package and the realm it made.
check_purge() {
    local files left
    files=$(chroot "$root" dpkg-query -L stream-status | while IFS= read -r path; do
        [ -d "$root$path" ] || printf '%s\n' "$path"
    done)
    in_device_logged "apt-get purge -y stream-status-simulator stream-status"
    left=$(while IFS= read -r path; do
        if [ -e "$root$path" ] || [ -L "$root$path" ]; then echo "$path"; fi
    done <<<"$files")
    [ -z "$left" ] || { echo "$arch: the purge left the package's files: $left" >&2; return 1; }
    [ ! -e "$root/etc/stream-status/realm" ] || { echo "$arch: the purge left the realm" >&2; return 1; }
    # Nothing, or not-installed: config-files would be a removal, not a purge.
    left=$(chroot "$root" dpkg-query -W -f='${Status}' stream-status 2>/dev/null || true)
    case "$left" in "" | *" not-installed") ;; *)
        echo "$arch: after the purge dpkg says of stream-status: $left" >&2
        return 1
        ;;
    esac
    say "$arch: purged: $(wc -l <<<"$files") files of the package and the realm gone"
}

declare -A took
for pair in "${pairs[@]}"; do
    arch=${pair%%:*} server=${pair#*:}
    guide_log=$work/arm-guide-$arch-$server.log
    started=$SECONDS

    # The packages scripts/cross builds (incremental after the cross stage), and the same tree
    # as the next local version, beside them, for the upgrade.
    "$top/scripts/cross" "$arch" -DSTREAM_STATUS_SIMULATOR=ON >>"$guide_log" 2>&1 ||
        { tail -30 "$guide_log" >&2; exit 1; }
    packages=("$top/build-$arch"/stream-status_*_"$arch".deb "$top/build-$arch"/stream-status-simulator_*_"$arch".deb)
    version=$(dpkg-deb -f "${packages[0]}" Version)
    upgrade_version=$version+local1
    CROSS_BUILD_DIR=$work/upgrade-$arch "$top/scripts/cross" "$arch" -DBUILD_TESTING=OFF \
        -DSTREAM_STATUS_SIMULATOR=ON -DSTREAM_STATUS_PACKAGE_VERSION="$upgrade_version" \
        >>"$guide_log" 2>&1 || { tail -30 "$guide_log" >&2; exit 1; }
    built=$SECONDS
    say "$arch: packages $version and $upgrade_version: $((built - started)) s"

    root_tarball=$(cached_root "$arch" "$mirror" "$guide_log")
    blocks=$work/blocks-$arch-$server
    guide_blocks "$server" "$blocks"
    device_name=camera-$arch.example.net
    make_device_root "$work/root-$arch"
    [ "$(chroot "$root" dpkg --print-architecture)" = "$arch" ] ||
        { echo "the $arch root's dpkg says $(chroot "$root" dpkg --print-architecture)" >&2; exit 1; }
    adapt_emulated_root "$root"
    cp "${packages[@]}" "$root/root/"
    guide_scrape_files
    made=$SECONDS
    say "$arch: following docs/deploy.md with $server in a bare $arch root (log: $guide_log)"
    while read -r name where typed _; do
        case "$where" in build | build-online) continue ;; esac
        run_guide_block "$name" "$where" "$typed"
    done <"$blocks/index"
    followed=$SECONDS
    say "$arch: $(chroot "$root" uname -m) in the root; the guide's blocks took $((followed - made)) s"
    check_device_name >/dev/null
    check_device
    page_shows_streams
    check_safe_defaults
    ban_started=$SECONDS
    check_ban
    say "$arch: the ban check: $((SECONDS - ban_started)) s"
    check_upgrade
    check_purge
    take_device_down
    took[$arch]=$((SECONDS - started))
    say "$arch with $server: ${took[$arch]} s (packages $((built - started)) s, the root" \
        "$((made - built)) s, the guide's blocks $((followed - made)) s, the checks, upgrade and" \
        "purge $((SECONDS - followed)) s)"
done
