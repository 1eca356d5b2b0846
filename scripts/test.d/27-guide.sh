#!/usr/bin/env bash
# docs/deploy.md as written: the package built on this machine as the guide builds it, then, once
# with lighttpd and once with nginx and fcgiwrap, a brand-new Debian bookworm root without
# systemd in which the guide's marked blocks run in order; then the device is checked: the
# fixture's streams with the login, 401 without, 308 over HTTP, 404 elsewhere, /metrics to the
# scraper's certificate alone once the CA's is installed (the API served before it), the page in
# Chromium, the certificate made for the root's own host name (two roots, two names); the init
# script that starts fcgiwrap (lighttpd's, or fcgiwrap's own for nginx) through stop, start and
# restart; fail2ban's jail counting wrong logins and banning their address in the device's
# firewall; the bus restarted, the service missing as the guide says until it is started again;
# last 1100 and its syslog line without the bus policy.
# Prints the time from an empty root to streams on the page for each server. Needs root;
# downloads from the mirror this machine's apt uses. STREAM_STATUS_GUIDE_SERVERS="nginx" (say)
# follows the guide for one server only.
# Needs: root; debootstrap, chromium, the apt sources' mirror; network namespaces; about 2.5 min.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/root.sh"
source "$top/tests/guide/guide.sh"

[ "$(id -u)" -eq 0 ] || { echo "the guide stage needs root (debootstrap, chroot, namespaces)" >&2; exit 1; }
ensure_packages debootstrap iproute2 curl openssl python3 chromium
mirror=$(apt_mirror)

# /var/tmp, not /tmp: a tmpfs /tmp may be mounted nodev, and the roots need their device nodes.
work=$(mktemp -d /var/tmp/stream-status-guide.XXXXXX)
root=
device_net_pid=
# The logs stay in build/guide-logs/ (the blocks as run, their output and times).
finish() {
    local status=$?
    take_device_down || status=1
    rm -rf "$build_dir/guide-logs"
    mkdir -p "$build_dir/guide-logs"
    cp "$work"/*.log "$build_dir/guide-logs/" 2>/dev/null || true
    unmount_under "$work"
    rm -rf --one-file-system "$work"
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM
password=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')

# One download of bookworm's minbase per run, unpacked anew for each root.
guide_log=$work/debootstrap.log
started=$SECONDS
tarball=$work/minbase.tgz
debootstrap --variant=minbase --make-tarball="$tarball" bookworm "$work/tarball-root" "$mirror" \
    >"$guide_log" 2>&1 || { tail -20 "$guide_log" >&2; exit 1; }
rm -rf --one-file-system "$work/tarball-root"
say "bookworm minbase from $mirror: $((SECONDS - started)) s"

# The packages, built as the guide builds them, in a copy of the source tree (the guide's build
# directory is build/, which the other stages use with the tests in).
source_copy=$work/source
mkdir -p "$source_copy"
tar -C "$top" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$source_copy" -xf -
guide_log=$work/build.log
blocks=$work/blocks-build
guide_blocks lighttpd "$blocks"
started=$SECONDS
while read -r name where typed _; do
    case "$where" in build | build-online) run_guide_block "$name" "$where" "$typed" ;; esac
done <"$blocks/index"
packages=("$source_copy"/build/stream-status_*.deb "$source_copy"/build/stream-status-simulator_*.deb)
ls "${packages[@]}" >/dev/null || { echo "the guide's build made no packages" >&2; exit 1; }
say "the guide's package build: $((SECONDS - started)) s"

declare -A took certificate_names
read -r -a servers <<<"${STREAM_STATUS_GUIDE_SERVERS:-lighttpd nginx}"
for server in "${servers[@]}"; do
    guide_log=$work/guide-$server.log
    blocks=$work/blocks-$server
    guide_blocks "$server" "$blocks"
    say "$server: following docs/deploy.md in a new root (log: $guide_log)"
    started=$SECONDS
    device_name=camera-$server.example.net
    make_device_root "$work/root-$server"
    cp "${packages[@]}" "$root/root/"
    guide_scrape_files
    made=$SECONDS
    while read -r name where typed _; do
        case "$where" in build | build-online) continue ;; esac
        run_guide_block "$name" "$where" "$typed"
    done <"$blocks/index"
    followed=$SECONDS
    certificate_names[$server]=$(check_device_name)
    check_device
    page_shows_streams
    took[$server]=$((SECONDS - started))
    say "$server: from an empty root to streams on the page: ${took[$server]} s (the root" \
        "$((made - started)) s, the guide's blocks $((followed - made)) s, the checks and the" \
        "page $((SECONDS - followed)) s)"
    check_safe_defaults
    check_ban
    if [ "$server" = nginx ]; then check_init_script fcgiwrap; else check_init_script lighttpd; fi
    check_bus_restart
    check_removed_policy
    take_device_down
done
for server in "${servers[@]}"; do
    say "$server: from an empty root to streams on the page: ${took[$server]} s"
done
# Two devices set up by the guide are two names, not one name twice.
if [ ${#servers[@]} -gt 1 ]; then
    distinct=$(printf '%s\n' "${certificate_names[@]}" | sort -u | wc -l)
    [ "$distinct" -eq ${#servers[@]} ] ||
        { echo "${#servers[@]} devices, but their certificates name $distinct names" >&2; exit 1; }
    say "${#servers[@]} devices, ${#servers[@]} certificate names: ${certificate_names[*]}"
fi
