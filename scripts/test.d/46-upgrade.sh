#!/usr/bin/env bash
# An upgrade that loses nothing, then a purge that takes only what the package made: in a brand-new
# Debian bookworm root with lighttpd (and its Lua modules), nginx and fcgiwrap, this tree's package
# built as an older version is installed; lighttpd serves it through the packaged snippet (the
# owner's edit of that conffile moves HTTPS to another port), nginx through the example site;
# logins are made for both. The upgrade to this version, run as docs/deploy.md
# says, must keep every login, the realm and the edit, with the servers restarted; the purge must
# remove the package's files, its conffile and the realm, and nothing else of /etc, and leave
# lighttpd able to start. Needs root; downloads from the mirror this machine's apt uses.
# Needs: root, debootstrap and the apt mirror (a new bookworm root); about 2 min.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/root.sh"
source "$top/tests/guide/guide.sh"

[ "$(id -u)" -eq 0 ] || { echo "the upgrade stage needs root (debootstrap, chroot, namespaces)" >&2; exit 1; }
ensure_packages "${build_packages[@]}" dpkg-dev file debootstrap iproute2 curl util-linux
mirror=$(apt_mirror)
old_version=0.9.0

work=$(mktemp -d /var/tmp/stream-status-upgrade.XXXXXX)
root=
device_net_pid=
guide_log=$work/upgrade.log
finish() {
    local status=$?
    if [ "$status" -ne 0 ] && [ -n "$root" ]; then
        local log
        for log in "$root"/var/log/lighttpd/error.log "$root"/var/log/nginx/error.log; do
            [ -f "$log" ] && { printf '\n==> %s\n' "${log#"$root"}"; tail -40 "$log"; } >>"$guide_log"
        done
    fi
    take_device_down || status=1
    if [ "$status" -ne 0 ]; then
        mkdir -p "$build_dir"
        cp "$guide_log" "$build_dir/upgrade.log" 2>/dev/null &&
            echo "the upgrade stage's log: $build_dir/upgrade.log" >&2
    fi
    unmount_under "$work"
    rm -rf --one-file-system "$work"
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM
password=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
started=$SECONDS

# The packages: first the older version, from a copy of the tree whose snippet an older release
# might have had (a comment line fewer), so that dpkg meets a conffile both the owner and the
# new version changed; then this version, from the same build (only the version and the data
# files differ, so nothing is compiled twice).
source_copy=$work/source
mkdir -p "$source_copy" "$work/old" "$work/new"
tar -C "$top" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$source_copy" -xf -
snippet=deploy/lighttpd/50-stream-status.conf
sed -i '/^# Enable with: lighty-enable-mod stream-status$/d' "$source_copy/$snippet"
cmp -s "$top/$snippet" "$source_copy/$snippet" && { echo "the older snippet is the same as this one" >&2; exit 1; }
package_build=$source_copy/build
make_packages() {
    cmake -S "$source_copy" -B "$package_build" -DBUILD_TESTING=OFF "$@" >>"$guide_log"
    cmake --build "$package_build" -j "$(nproc)" >>"$guide_log"
    rm -f "$package_build"/*.deb
    (cd "$package_build" && cpack -G DEB >>"$guide_log" 2>&1)
}
make_packages -DSTREAM_STATUS_PACKAGE_VERSION=$old_version
mv "$package_build"/stream-status_"$old_version"_*.deb "$work/old/"
cp "$top/$snippet" "$source_copy/$snippet"
make_packages -USTREAM_STATUS_PACKAGE_VERSION
mv "$package_build"/stream-status_*.deb "$work/new/"
new_version=$(dpkg-deb -f "$work"/new/stream-status_*.deb Version)
dpkg --compare-versions "$new_version" gt "$old_version" ||
    { echo "this tree's version $new_version is not above $old_version" >&2; exit 1; }
say "packages $old_version and $new_version: $((SECONDS - started)) s"

# The root, its servers and the older package.
tarball=$work/minbase.tgz
debootstrap --variant=minbase --make-tarball="$tarball" bookworm "$work/tarball-root" "$mirror" \
    >>"$guide_log" 2>&1 || { tail -20 "$guide_log" >&2; exit 1; }
rm -rf --one-file-system "$work/tarball-root"
# The root's host name, and the name its certificate below is made for.
device_name=device.local
make_device_root "$work/root"
cp "$work"/old/*.deb "$root/root/"
# in_root [online] COMMAND...: a shell command in the root, logged; online with the host's
# network (apt), else in the root's own.
in_root() {
    local where=(nsenter --net="/proc/$device_net_pid/ns/net")
    if [ "$1" = online ]; then where=(); shift; fi
    printf '\n==> %s\n' "$1" >>"$guide_log"
    timeout --foreground 300 "${where[@]}" "${device_online[@]}" sh -ec "cd /root && $1" \
        </dev/null >>"$guide_log" 2>&1 ||
        { echo "in the root: $1 failed; the end of $guide_log:" >&2; tail -30 "$guide_log" >&2; return 1; }
}
in_root online "apt-get update -qq"
in_root online "apt-get install -y --no-install-recommends lighttpd lighttpd-mod-openssl \
    lighttpd-modules-lua nginx-light fcgiwrap spawn-fcgi dbus openssl curl ca-certificates ./stream-status_${old_version}_*.deb"
rm "$root"/root/*.deb
say "a root with lighttpd, nginx, fcgiwrap and stream-status $old_version: $((SECONDS - started)) s"

# One certificate for both servers. lighttpd: Debian's own configuration on 8080, its 10-ssl.conf
# on 8443, and the packaged snippet, told of that port as the guide says; nginx: the example
# site on 80 and 443.
in_root "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=device.local \
    -addext subjectAltName=DNS:device.local -keyout /root/device.key -out /root/device.crt 2>/dev/null
cat /root/device.crt /root/device.key >/etc/lighttpd/server.pem
mkdir -p /etc/nginx/ssl && chmod 700 /etc/nginx/ssl
cp /root/device.crt /etc/nginx/ssl/stream-status.crt
cp /root/device.key /etc/nginx/ssl/stream-status.key
sed -i 's/^server.port .*= 80\$/server.port = 8080/' /etc/lighttpd/lighttpd.conf
sed -i 's/443/8443/g' /etc/lighttpd/conf-available/10-ssl.conf
sed -i 's/^var.stream_status_https_port_suffix = \"\"\$/var.stream_status_https_port_suffix = \":8443\"/' \
    /etc/lighttpd/conf-available/50-stream-status.conf
grep -q '^var.stream_status_https_port_suffix = \":8443\"\$' /etc/lighttpd/conf-available/50-stream-status.conf
lighty-enable-mod ssl stream-status
cp /usr/share/doc/stream-status/examples/nginx/stream-status.conf /etc/nginx/sites-available/stream-status
ln -s ../sites-available/stream-status /etc/nginx/sites-enabled/stream-status
rm /etc/nginx/sites-enabled/default
cp /usr/share/doc/stream-status/examples/nginx/stream-status-params.conf /etc/nginx/
cp /usr/share/doc/stream-status/examples/nginx/fcgiwrap.default /etc/default/fcgiwrap"
edited_snippet=$(cat "$root/etc/lighttpd/conf-available/50-stream-status.conf")
# The logins, made with the package's command as section 5 of the guide makes them (-i: the
# password from standard input).
for login in "lighttpd operator $password" "nginx operator $password"; do
    read -r kind user secret <<<"$login"
    in_root "printf '%s\n' '$secret' | stream-status-passwd -i $kind $user"
done

# start_servers [DBUS-ACTION]: the bus (started, or reloaded for a new policy) and both servers
# started afresh, as the guide starts them; each of their ports listening within 10 s.
start_servers() {
    in_root "/etc/init.d/dbus ${1:-start}; /etc/init.d/fcgiwrap restart; /etc/init.d/lighttpd restart
/etc/init.d/nginx restart"
    local port deadline=$((SECONDS + 10))
    for port in 8080 8443 80 443; do
        until nsenter --net="/proc/$device_net_pid/ns/net" ss -ltnH "sport = :$port" | grep -q .; do
            [ "$SECONDS" -lt "$deadline" ] || { echo "nothing listens on $port in the root" >&2; return 1; }
            sleep 0.1
        done
    done
}

api_body='{"apiVersion":"1.0","context":"upgrade","method":"getAllStreams"}'
lighttpd_api=https://device.local:8443/api/stream-status.cgi
nginx_api=https://device.local/api/stream-status.cgi
metrics=https://device.local/metrics
# One row per request: what it is; the HTTP status wanted; curl's arguments.
request_cases=(
    "lighttpd: the API with the Digest login|200|--digest -u operator:$password -d $api_body $lighttpd_api"
    "lighttpd: the API without a login|401|-d $api_body $lighttpd_api"
    "lighttpd: the API with a wrong password|401|--digest -u operator:x$password -d $api_body $lighttpd_api"
    "lighttpd: the owner's own site, untouched by the snippet|200|http://device.local:8080/"
    "lighttpd: plain HTTP to the API|308|-d $api_body http://device.local:8080/api/stream-status.cgi"
    "nginx: the API with the Basic login|200|-u operator:$password -d $api_body $nginx_api"
    "nginx: the API without a login|401|-d $api_body $nginx_api"
    "nginx: /metrics without the fleet CA installed|401|$metrics"
    "nginx: /metrics with the API's login|401|-u operator:$password $metrics"
)

# root_curl ARGS...: curl in the root's network, trusting its certificate. HTTP/1.1, as the
# other stages speak it: Debian's lighttpd offers HTTP/2 with 10-ssl.conf, and there a 401 to a
# POST whose body it has not read yet now and then ends in a stream error instead.
root_curl() {
    nsenter --net="/proc/$device_net_pid/ns/net" curl -sS --http1.1 --max-time 30 --cacert "$root/root/device.crt" \
        --resolve device.local:443:127.0.0.1 --resolve device.local:80:127.0.0.1 \
        --resolve device.local:8443:127.0.0.1 --resolve device.local:8080:127.0.0.1 "$@"
}

# check_logins WHEN: every row of request_cases; the realm lighttpd offers; the edited port.
check_logins() {
    local when=$1 row name wanted arguments got failed=0
    for row in "${request_cases[@]}"; do
        IFS='|' read -r name wanted arguments <<<"$row"
        local args=()
        read -r -a args <<<"$arguments"
        got=$(root_curl -o /dev/null -w '%{http_code}' "${args[@]}") || true
        if [ "$got" != "$wanted" ]; then
            echo "$when: $name: HTTP $got, not $wanted" >&2
            failed=1
        fi
    done
    [ "$failed" -eq 0 ] || return 1
    say "$when: ${#request_cases[@]} requests answered as expected"
    offered_realm=$(root_curl -o /dev/null -D - -d "$api_body" "$lighttpd_api" |
        sed -n 's/^[Ww][Ww][Ww]-[Aa]uthenticate: Digest realm="\([^"]*\)".*/\1/p' | head -1)
    [ -n "$offered_realm" ] && [ "$offered_realm" = "$(head -n 1 "$root/etc/stream-status/realm")" ] ||
        { echo "$when: lighttpd offers the realm \"$offered_realm\", not the device's" >&2; return 1; }
    local location
    location=$(root_curl -o /dev/null -w '%{redirect_url}' -d "$api_body" \
        http://device.local:8080/api/stream-status.cgi)
    [ "$location" = "$lighttpd_api" ] ||
        { echo "$when: plain HTTP redirects to $location, not $lighttpd_api (the edited port)" >&2; return 1; }
    say "$when: realm $offered_realm; plain HTTP redirects to the edited port: $location"
}

start_servers
check_logins "stream-status $old_version"
realm_before=$offered_realm
users_before=$(cd "$root/etc" && cat lighttpd/stream-status.htdigest nginx/stream-status.htpasswd |
    sha256sum)

# The upgrade, with the guide's own command.
upgrade_block=$work/upgrade-block.sh
guide_upgrade_block "$upgrade_block"
cp "$work"/new/*.deb "$root/root/"
in_root online "$(cat "$upgrade_block")"
rm "$root"/root/*.deb
installed=$(chroot "$root" dpkg-query -W -f='${Version}' stream-status)
[ "$installed" = "$new_version" ] || { echo "after the upgrade: stream-status $installed installed" >&2; exit 1; }
[ "$(cat "$root/etc/lighttpd/conf-available/50-stream-status.conf")" = "$edited_snippet" ] ||
    { echo "the upgrade did not keep the owner's edit of the lighttpd snippet" >&2; exit 1; }
cmp -s "$root/etc/lighttpd/conf-available/50-stream-status.conf.dpkg-dist" "$top/$snippet" ||
    { echo "the new version's snippet is not beside the kept one as .dpkg-dist" >&2; exit 1; }
say "upgraded to $new_version: the edited snippet kept, the new one beside it as .dpkg-dist"
start_servers reload
check_logins "upgraded to $new_version"
[ "$offered_realm" = "$realm_before" ] ||
    { echo "the realm changed in the upgrade: $realm_before, then $offered_realm" >&2; exit 1; }
[ "$(cd "$root/etc" && cat lighttpd/stream-status.htdigest nginx/stream-status.htpasswd |
    sha256sum)" = "$users_before" ] ||
    { echo "the upgrade changed a users file" >&2; exit 1; }

# The purge: the package's files, its conffile (and dpkg's copy beside it), the realm, and the
# snippet's link in conf-enabled go; nothing else of /etc, and lighttpd still starts.
chroot "$root" dpkg-query -L stream-status | while IFS= read -r path; do
    [ -d "$root$path" ] || printf '%s\n' "$path"
done | sort >"$work/package-files"
etc_files() { (cd "$root" && find etc ! -type d | sed 's|^|/|' | sort); }
etc_files >"$work/etc-before"
in_root "/etc/init.d/lighttpd stop; /etc/init.d/nginx stop; /etc/init.d/fcgiwrap stop"
in_root "apt-get purge -y stream-status"
etc_files >"$work/etc-after"
left=$(while IFS= read -r path; do
    if [ -e "$root$path" ] || [ -L "$root$path" ]; then echo "$path"; fi
done <"$work/package-files")
[ -z "$left" ] || { echo "the purge left the package's files: $left" >&2; exit 1; }
removed=$(comm -23 "$work/etc-before" "$work/etc-after")
expected_removed=$(printf '%s\n' /etc/lighttpd/conf-available/50-stream-status.conf \
    /etc/lighttpd/conf-available/50-stream-status.conf.dpkg-dist \
    /etc/lighttpd/conf-enabled/50-stream-status.conf /etc/stream-status/realm | sort)
[ "$removed" = "$expected_removed" ] || {
    echo "the purge removed from /etc:" >&2; echo "$removed" >&2
    echo "where the guide says it removes:" >&2; echo "$expected_removed" >&2
    exit 1
}
in_root "lighttpd -tt -f /etc/lighttpd/lighttpd.conf"
say "purged: $(wc -l <"$work/package-files") files of the package and $(wc -l <<<"$removed") of /etc" \
    "($(tr '\n' ' ' <<<"$removed")); the users files, keys and sites stay; lighttpd's configuration holds"
say "the upgrade stage: $((SECONDS - started)) s"
