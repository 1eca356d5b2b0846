#!/usr/bin/env bash
# The shipped fail2ban jails ban for real: inside a network namespace of its own, the device
# servers as the device stages start them, the real nftables and the real fail2ban-server (in
# the foreground, its socket, pid file and database in the test's directory) with the shipped
# filters, jails and action, enabled, reading the servers' logs, with a short ban time;
# tests/device/ban_test.py guesses every spelling of a login from clients of its own, IPv4
# addresses and IPv6 /64s (the namespace routes fd53:7e57::/32 to its loopback).
# Everything it starts it stops; the namespace, its firewall and its addresses go with it.
# Needs: root; the device servers, fail2ban, nftables; a network namespace; about 2 min.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/device.sh"
run_as_root_or_sudo "$@"

# The ban time of the test alone: long enough to check each ban, short enough to see it lift.
ban_seconds=20

# Starts fail2ban-server on a copy of Debian's /etc/fail2ban holding the shipped filters and
# jails, both enabled, their logs the device servers', their ports all four of the test's; sets
# fail2ban_socket and fail2ban_jails.
start_fail2ban() {
    local dir=$work_dir/fail2ban ports
    cp -r /etc/fail2ban "$dir"
    # Debian's own jail (sshd) wants a log this machine may not have.
    rm -f "$dir/jail.d/defaults-debian.conf"
    cp "$top"/deploy/fail2ban/filter.d/*.conf "$dir/filter.d/"
    cp "$top"/deploy/fail2ban/action.d/*.conf "$dir/action.d/"
    # A jail without its log does not start; lighttpd, as www-data, keeps writing this one.
    [ -e "$lighttpd_login_log" ] ||
        install -o "$web_user" -g "$web_user" -m 640 /dev/null "$lighttpd_login_log"
    ports=$lighttpd_http_port,$lighttpd_https_port,$nginx_http_port,$nginx_https_port
    fail2ban_jails=$dir/jail.d/stream-status.conf
    python3 "$top/tests/device/render_config.py" "$top/deploy/fail2ban/jail.d/stream-status.conf" \
        "$fail2ban_jails" "enabled   = false" "enabled   = true" \
        /var/log/lighttpd/stream-status-login.log "$lighttpd_login_log" \
        /var/log/nginx/stream-status-login.log "$nginx_login_log" \
        "port      = 80,443" "port      = $ports" "bantime   = 1h" "bantime   = ${ban_seconds}s"
    fail2ban_socket=$dir/fail2ban.sock
    printf '%s\n' "[Definition]" "logtarget = $dir/fail2ban.log" "socket = $fail2ban_socket" \
        "pidfile = $dir/fail2ban.pid" "dbfile = $dir/fail2ban.sqlite3" >"$dir/fail2ban.d/test.local"
    fail2ban-server -f -x -c "$dir" -s "$fail2ban_socket" -p "$dir/fail2ban.pid" \
        >"$dir/server.out" 2>&1 &
    remember_started $!
    local deadline=$((SECONDS + 30)) jail
    until fail2ban-client -s "$fail2ban_socket" ping >/dev/null 2>&1; do
        if ! process_running "${started_pids[-1]}" || [ "$SECONDS" -ge "$deadline" ]; then
            echo "fail2ban-server did not start" >&2
            cat "$dir/server.out" "$dir/fail2ban.log" >&2
            return 1
        fi
        sleep 0.2
    done
    for jail in stream-status-lighttpd stream-status-nginx; do
        until fail2ban-client -s "$fail2ban_socket" status "$jail" >/dev/null 2>&1; do
            [ "$SECONDS" -lt "$deadline" ] ||
                { echo "fail2ban has no jail $jail" >&2; cat "$dir/fail2ban.log" >&2; return 1; }
            sleep 0.2
        done
    done
}

if [ "${1:-}" != --in-namespace ]; then
    ensure_packages "${build_packages[@]}" "${device_packages[@]}"
    build_targets="stream-status.cgi stream-simulator stream-metrics.cgi" build_program >/dev/null
    say "fail2ban's real bans with nftables, in a network namespace of their own"
    exec unshare --net -- timeout 600 bash "$0" --in-namespace
fi

trap stop_started EXIT
trap 'exit 130' INT TERM
ip link set lo up
# The IPv6 guessers take any address of their /64s (IP_FREEBIND), as a host takes any of its own.
ip -6 route add local fd53:7e57::/32 dev lo
start_device "$top/examples/streams.json"
servers=("lighttpd=digest:$lighttpd_http_port:$lighttpd_https_port:stream-status-lighttpd:$lighttpd_login_log"
    "nginx=basic:$nginx_http_port:$nginx_https_port:stream-status-nginx:$nginx_login_log")
# ban_test.py runs as it would against the device (tests/device/client.py reads these).
ban_test=(env DEVICE_DIR="$device_dir" STREAM_STATUS_BUS="$bus_address"
    timeout 400 python3 "$top/tests/device/ban_test.py")
"${ban_test[@]}" --before-fail2ban "${servers[@]}"
start_fail2ban
status=0
FAIL2BAN_SOCKET=$fail2ban_socket FAIL2BAN_JAILS=$fail2ban_jails \
    FAIL2BAN_LOG=$work_dir/fail2ban/fail2ban.log "${ban_test[@]}" "${servers[@]}" || status=$?
[ "$status" -eq 0 ] || grep -E 'Ban|Unban|ERROR|WARNING' "$work_dir/fail2ban/fail2ban.log" | tail -30 >&2
exit "$status"
