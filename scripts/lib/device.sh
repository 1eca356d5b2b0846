# The device configurations under test: a bus that refuses what the system bus refuses, the
# test's certificate, realm and users, and lighttpd and nginx started from deploy/ (nginx under
# Debian's own nginx.conf) with only their device settings replaced, each on free loopback
# ports, their workers running as www-data. Sourced after common.sh and services.sh; needs root
# (the servers drop to www-data as on a device). Everything the unprivileged users must reach
# lies in $work_dir, made readable: never in the checkout or the build, which may sit where only
# their owner can read (a clone in root's home).
# shellcheck shell=bash
# A library: its variables are set and read by the scripts that source it, which shellcheck
# cannot see from this file alone.
# shellcheck disable=SC2034,SC2154

web_user=www-data
test_user=operator
test_password=stream-status-test
# The client certificates that try /metrics (make_scrape_certificates), in $scrape_dir as
# NAME.crt and NAME.key: the scraper's, which alone opens it, and the ones it must refuse, each
# with what it lacks. The device servers trust $scrape_dir/fleet-ca.crt.
scrape_dir=
scrape_refused=(
    "foreign|the scraper's subject, signed by another CA"
    "device|a device's serverAuth certificate from the fleet CA"
    "server-purpose|the scraper's subject from the fleet CA, for serverAuth only"
    "other-subject|a fleet-CA clientAuth certificate for another subject"
    "longer-subject|the scraper's name with more in the subject"
)
# Set by make_device_files: the device's own realm, as the package makes it on install.
realm=

# What the device stages need beside the build: the servers as a device has them, the bus tools,
# lighttpd's mod_magnet (lighttpd-modules-lua) for its limits and headers, openssl for the test
# certificate and the TLS checks, setpriv (util-linux), perl for the
# include_shell lines of Debian's lighttpd.conf, python3 for the clients, fail2ban for its
# filters, nftables and iproute2 for the rule per address, systemd's systemd-analyze (no
# systemd runs) for fcgiwrap's drop-in, and curl for guesses over HTTP/2.
device_packages=(dbus-daemon dbus-bin lighttpd lighttpd-mod-openssl lighttpd-modules-lua nginx-light
    fcgiwrap openssl util-linux perl python3 fail2ban nftables iproute2 systemd curl)

# The whole environment Debian's init script gives fcgiwrap (env -i through spawn-fcgi).
fcgiwrap_path=/usr/local/sbin:/usr/local/bin:/sbin:/bin:/usr/sbin:/usr/bin

# In the servers' own environment when the tests start them: the program must never see it.
server_env_marker=STREAM_STATUS_SERVER_ENV=not-for-the-program

# The servers must start as root to drop to www-data as on a device, and the program must run
# as other users: the device stages run as root, through sudo when started by another user.
run_as_root_or_sudo() {
    [ "$(id -u)" -eq 0 ] && return 0
    command -v sudo >/dev/null || { echo "$0 needs root (or sudo)" >&2; exit 1; }
    exec sudo -n --preserve-env=BUILD_DIR,BUILD_TYPE,LOAD_SECONDS,CI bash "$0" "$@"
}

# Starts a bus configured like the system bus (tests/support/system-like-bus.conf) with the given
# policy files in its system.d/; the simulator, run as the test's user, may own the service's
# name. Sets bus_address and bus_policy_dir.
start_system_like_bus() {
    work_dir=${work_dir:-$(mktemp -d /tmp/stream-status.XXXXXX)}
    chmod 755 "$work_dir"
    bus_policy_dir=$work_dir/system.d
    mkdir -p "$bus_policy_dir"
    sed "s/@SIMULATOR_USER@/$(id -un)/" "$top/tests/support/system-like-bus.conf" \
        >"$work_dir/system-like-bus.conf"
    [ $# -eq 0 ] || cp "$@" "$bus_policy_dir/"
    bus_config=$work_dir/system-like-bus.conf start_private_bus
}

# Starts the device as the device stages test it: a bus configured like the system bus with the
# shipped policy, the simulator (its arguments: a fixture, or --count N), the device files and
# both device servers. Sets simulator_pid beside what the functions it calls set.
start_device() {
    start_system_like_bus "$top/deploy/dbus/stream-status.conf"
    start_simulator "$@"
    simulator_pid=${started_pids[-1]}
    make_device_files
    start_device_lighttpd
    start_device_nginx
}

# A users file line for lighttpd's Digest login, SHA-256 only, as stream-status-passwd makes it.
htdigest_line() {
    local user=$1 realm=$2 password=$3 hash=$4
    printf '%s:%s:%s\n' "$user" "$realm" \
        "$(printf '%s:%s:%s' "$user" "$realm" "$password" | "$hash" | cut -d' ' -f1)"
}

# install_lighttpd_share DIR: what the package installs in /usr/share/stream-status/lighttpd
# (the included configurations and mod_magnet's Lua scripts, which lighttpd loads again as
# www-data once it serves) and its realm script, in DIR, readable by anyone. Never served from
# the checkout: a clone may sit where only its owner can read (root's home is mode 700).
install_lighttpd_share() {
    install -m 755 -d "$1"
    install -m 644 "$top"/deploy/lighttpd/stream-*.conf "$top"/deploy/lighttpd/stream-*.lua "$1/"
    install -m 755 "$top/deploy/lighttpd/lighttpd-realm" "$top/deploy/lighttpd/lighttpd-scrape-ca" "$1/"
}

# web_user_reads PATH...: true when the web server's user can read each PATH (a directory: also
# enter it); otherwise says which one and the directory that shuts that user out, and fails.
web_user_reads() {
    local path dir blocker
    path=$(setpriv --reuid="$web_user" --regid="$web_user" --clear-groups -- sh -c '
        for path; do
            [ -r "$path" ] && { [ ! -d "$path" ] || [ -x "$path" ]; } || { echo "$path"; exit 1; }
        done' sh "$@") && return 0
    blocker=$path dir=
    local part parts
    IFS=/ read -ra parts <<<"${path#/}"
    for part in "${parts[@]}"; do
        dir=$dir/$part
        [ "$dir" = "$path" ] && break
        setpriv --reuid="$web_user" --regid="$web_user" --clear-groups -- test -x "$dir" ||
            { blocker=$dir; break; }
    done
    echo "$web_user cannot read $path, which a server running as $web_user must read:" \
        "$blocker is $(stat -c '%A %U:%G' "$blocker")" >&2
    return 1
}

# no_checkout_paths CONFIG...: fails, naming the line, when a rendered server configuration
# names a path in the checkout or the build directory: the servers read their files as
# www-data, who may not enter either, so the stages copy those files into $device_dir first.
no_checkout_paths() {
    local where found=
    for where in "$top" "$build_dir"; do
        case $where in /*) ;; *) continue ;; esac
        found=$(grep -HnF -- "$where/" "$@") || continue
        echo "a server configuration names a file of the checkout or the build," \
            "which $web_user may not read (copy it into \$device_dir):" >&2
        echo "$found" >&2
        return 1
    done
}

# The program, the status page, lighttpd's share and realm script, nginx's parameters, the
# syslog capture shim, the environment-printing stand-in and the test's certificate, key, realm
# and users files in $work_dir/device, readable by the web server's user; sets realm.
make_device_files() {
    device_dir=$work_dir/device
    mkdir -p "$device_dir"
    install_lighttpd_share "$device_dir/lighttpd"
    install -m 644 "$top/deploy/nginx/stream-status-params.conf" "$device_dir/"
    install -m 755 "$build_dir/stream-status.cgi" "$device_dir/stream-status.cgi"
    # The stages build the API's program; the metrics program is built here when they did not.
    [ -x "$build_dir/stream-metrics.cgi" ] || build_targets=stream-metrics.cgi build_program >/dev/null
    install -m 755 "$build_dir/stream-metrics.cgi" "$device_dir/stream-metrics.cgi"
    cc -Wall -Wextra -Werror -o "$device_dir/print-env" "$top/tests/device/print_env.c"
    install -m 755 -d "$device_dir/web"
    install -m 644 "$top"/web/* "$device_dir/web/"
    cc -shared -fPIC -Wall -Wextra -Werror -o "$device_dir/syslog_capture.so" \
        "$top/tests/support/syslog_capture.c"
    cc -shared -fPIC -Wall -Wextra -Werror -o "$device_dir/start_marker.so" \
        "$top/tests/device/start_marker.c"
    # Written by the program as www-data or nobody.
    : >"$device_dir/syslog"
    : >"$device_dir/starts"
    chmod 666 "$device_dir/syslog" "$device_dir/starts"
    # device.local too: the name the documents' curl examples reach a device by.
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
        -addext subjectAltName=IP:127.0.0.1,DNS:device.local \
        -keyout "$device_dir/stream-status.key" \
        -out "$device_dir/stream-status.crt" 2>/dev/null
    # Debian's 10-ssl.conf takes certificate and key in one file.
    cat "$device_dir/stream-status.crt" "$device_dir/stream-status.key" >"$device_dir/server.pem"
    # As the package's installation makes it: no two devices share it.
    realm=stream-status@$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
    echo "$realm" >"$device_dir/realm"
    chmod 644 "$device_dir/realm"
    htdigest_line "$test_user" "$realm" "$test_password" sha256sum >"$device_dir/stream-status.htdigest"
    printf '%s:%s\n' "$test_user" "$(openssl passwd -6 "$test_password")" \
        >"$device_dir/stream-status.htpasswd"
    chmod 644 "$device_dir"/stream-status.ht*
    make_scrape_certificates "$work_dir/scrape"
    # The fleet CA's certificate installed, as the owner installs it to open /metrics to the
    # scraper; the nginx snippet that then asks for client certificates.
    install -m 644 "$scrape_dir/fleet-ca.crt" "$device_dir/fleet-ca.crt"
    sed "s|/etc/stream-status/fleet-ca.crt|$device_dir/fleet-ca.crt|" \
        "$top/deploy/nginx/stream-status-scrape.conf" >"$device_dir/stream-status-scrape.conf"
    chmod 755 "$device_dir"
    # The key alone is the servers' to load as root, before they drop to www-data, and the
    # users file's lock root's alone to take.
    local files
    mapfile -d '' files < <(find "$device_dir" ! -name '*.key' ! -name '.*.lock' -print0)
    web_user_reads "${files[@]}" ||
        { echo "the device files must lie where $web_user can read them" >&2; return 1; }
}

# make_scrape_certificates DIR: a fleet CA, another CA, the scraper's client certificate and
# those of scrape_refused in DIR (sets scrape_dir), made as docs/deploy.md makes the devices' and
# the scraper's: the key beside its request, the extensions given by the signing CA.
make_scrape_certificates() {
    scrape_dir=$1
    mkdir -p "$scrape_dir"
    local ca
    for ca in fleet-ca other-ca; do
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=test $ca" \
            -keyout "$scrape_dir/$ca.key" -out "$scrape_dir/$ca.crt" 2>/dev/null
    done
    local row name ca subject usage
    for row in "scraper|fleet-ca|/CN=stream-status scraper|clientAuth" \
        "foreign|other-ca|/CN=stream-status scraper|clientAuth" \
        "device|fleet-ca|/CN=camera-other.example.net|serverAuth" \
        "server-purpose|fleet-ca|/CN=stream-status scraper|serverAuth" \
        "other-subject|fleet-ca|/CN=stream-status monitor|clientAuth" \
        "longer-subject|fleet-ca|/O=elsewhere/CN=stream-status scraper|clientAuth"; do
        IFS='|' read -r name ca subject usage <<<"$row"
        openssl req -new -newkey rsa:2048 -nodes -subj "$subject" -keyout "$scrape_dir/$name.key" \
            -out "$scrape_dir/$name.csr" 2>/dev/null
        printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=%s\n' "$usage" >"$scrape_dir/$name.ext"
        openssl x509 -req -in "$scrape_dir/$name.csr" -CA "$scrape_dir/$ca.crt" \
            -CAkey "$scrape_dir/$ca.key" -CAcreateserial -days 2 -extfile "$scrape_dir/$name.ext" \
            -out "$scrape_dir/$name.crt" 2>/dev/null
    done
}

# Set to 1, the device servers start as on a device whose owner has not installed the fleet
# CA's certificate.
device_without_ca=

# The environment the test adds to every program start: the private bus, the syslog capture and
# the start marker.
test_program_env() {
    printf '%s\n' "DBUS_SYSTEM_BUS_ADDRESS=$bus_address" \
        "LD_PRELOAD=$device_dir/syslog_capture.so $device_dir/start_marker.so" \
        "SYSLOG_CAPTURE_FILE=$device_dir/syslog" "START_MARKER_FILE=$device_dir/starts"
}

# The test's additions to every program start as lighttpd's setenv.set-environment line.
lighttpd_test_env() {
    local env_list
    env_list=$(test_program_env | sed 's/^\([^=]*\)=\(.*\)$/"\1" => "\2",/' | tr '\n' ' ')
    echo "setenv.set-environment = (${env_list%, })"
}

# Starts lighttpd from deploy/lighttpd/lighttpd.conf as on a device (started as root, serving
# as www-data) on free loopback ports; sets lighttpd_http_port, lighttpd_https_port,
# lighttpd_logs and lighttpd_login_log.
start_device_lighttpd() {
    local dir=$work_dir/lighttpd
    mkdir -p "$dir/uploads"
    # lighttpd opens its logs and fcgiwrap's socket once it runs as www-data, as in Debian's
    # /var/log/lighttpd and /run/lighttpd.
    chown "$web_user:$web_user" "$dir" "$dir/uploads"
    lighttpd_log=$dir/error.log
    lighttpd_login_log=$dir/stream-status-login.log
    start_on_free_ports launch_device_lighttpd 2 "$dir/stderr.log" "$lighttpd_log" || return 1
    lighttpd_logs="$lighttpd_log,$dir/stderr.log"
}

# $1: the HTTP port, $2: the HTTPS port.
launch_device_lighttpd() {
    local dir=$work_dir/lighttpd
    lighttpd_http_port=$1 lighttpd_https_port=$2
    python3 "$top/tests/device/render_config.py" "$top/deploy/lighttpd/lighttpd.conf" \
        "$dir/lighttpd.conf" \
        "var.stream_status_share = \"/usr/share/stream-status/lighttpd\"" "var.stream_status_share = \"$device_dir/lighttpd\"" \
        "var.stream_status_program = \"/usr/libexec/stream-status/stream-status.cgi\"" "var.stream_status_program = \"$device_dir/stream-status.cgi\"" \
        "var.stream_status_page = \"/usr/share/stream-status/web\"" "var.stream_status_page = \"$device_dir/web\"" \
        "var.stream_status_users = \"/etc/lighttpd/stream-status.htdigest\"" "var.stream_status_users = \"$device_dir/stream-status.htdigest\"" \
        "var.stream_status_realm_file = \"/etc/stream-status/realm\"" "var.stream_status_realm_file = \"$device_dir/realm\"" \
        "var.stream_status_realm_command = \"/usr/libexec/stream-status/lighttpd-realm\"" "var.stream_status_realm_command = \"$device_dir/lighttpd/lighttpd-realm\"" \
        "var.stream_status_socket = \"/run/lighttpd/stream-status.socket\"" "var.stream_status_socket = \"$dir/stream-status.socket\"" \
        "var.stream_status_login_log = \"/var/log/lighttpd/stream-status-login.log\"" "var.stream_status_login_log = \"$lighttpd_login_log\"" \
        "var.stream_metrics_program = \"/usr/libexec/stream-status/stream-metrics.cgi\"" "var.stream_metrics_program = \"$device_dir/stream-metrics.cgi\"" \
        "var.stream_metrics_ca = \"/etc/stream-status/fleet-ca.crt\"" "var.stream_metrics_ca = \"$device_dir/${device_without_ca:+no-}fleet-ca.crt\"" \
        "var.stream_metrics_ca_command = \"/usr/libexec/stream-status/lighttpd-scrape-ca\"" "var.stream_metrics_ca_command = \"$device_dir/lighttpd/lighttpd-scrape-ca\"" \
        "var.stream_metrics_socket = \"/run/lighttpd/stream-metrics.socket\"" "var.stream_metrics_socket = \"$dir/stream-metrics.socket\"" \
        "var.https_port = 443" "var.https_port = $lighttpd_https_port" \
        "var.http_port = 80" "var.http_port = $lighttpd_http_port" \
        "var.https_port_suffix = \"\"" "var.https_port_suffix = \":$lighttpd_https_port\"" \
        "var.certificate = \"/etc/lighttpd/ssl/stream-status.crt\"" "var.certificate = \"$device_dir/stream-status.crt\"" \
        "var.private_key = \"/etc/lighttpd/ssl/stream-status.key\"" "var.private_key = \"$device_dir/stream-status.key\"" \
        "var.bind_address = \"\"" "var.bind_address = \"127.0.0.1\"" \
        "var.bind_address_v6 = \"[::]\"" "var.bind_address_v6 = \"[::1]\"" \
        '"/var/cache/lighttpd/uploads"' "\"$dir/uploads\"" \
        '"/var/log/lighttpd/error.log"' "\"$lighttpd_log\"" \
        '"/run/lighttpd.pid"' "\"$dir/lighttpd.pid\"" \
        "server.max-connections      = 1024" "server.max-connections = ${device_connections:-1024}" \
        + "# Test only: the private bus, the syslog capture and the start marker." \
        + "$(lighttpd_test_env)"
    no_checkout_paths "$dir/lighttpd.conf" || exit 1
    env "$server_env_marker" lighttpd -D -f "$dir/lighttpd.conf" 2>>"$dir/stderr.log" &
    remember_started $!
    wait_for_port $! "$lighttpd_https_port" && wait_for_port $! "$lighttpd_http_port" ||
        { drop_last_started; return 1; }
}

# Starts Debian's own lighttpd configuration (/etc/lighttpd/lighttpd.conf, serving a document
# root) with its 10-cgi.conf, 10-fastcgi.conf (which load mod_cgi and mod_fastcgi before the
# snippet's mod_auth) and 10-ssl.conf and deploy/lighttpd/50-stream-status.conf enabled, as
# lighty-enable-mod would, on free loopback ports. The program is installed where the snippet
# says, and 10-cgi.conf's directory is the device's, both under $device_dir/root, so that a
# program installed in /usr/lib/cgi-bin/ would be found there. Sets existing_port (HTTP),
# existing_https_port, existing_logs, existing_login_log and existing_page (a page of its
# document root, which must stay served without a login).
start_existing_lighttpd() {
    local dir=$work_dir/lighttpd-existing program
    mkdir -p "$dir/htdocs" "$dir/uploads"
    existing_page="the existing site's own page"
    echo "$existing_page" >"$dir/htdocs/index.html"
    chmod -R a+rX "$dir"
    chown "$web_user:$web_user" "$dir"
    program=$(sed -n 's/^var.stream_status_program = "\(.*\)"$/\1/p' \
        "$top/deploy/lighttpd/50-stream-status.conf")
    [ -n "$program" ] || { echo "50-stream-status.conf names no program" >&2; return 1; }
    install -D -m 755 "$device_dir/stream-status.cgi" "$device_dir/root$program"
    install -d -m 755 "$device_dir/root/usr/lib/cgi-bin"
    existing_login_log=$dir/stream-status-login.log
    existing_program=$program
    python3 "$top/tests/device/render_config.py" /etc/lighttpd/conf-available/10-cgi.conf \
        "$dir/10-cgi.conf" '"/usr/lib/cgi-bin/"' "\"$device_dir/root/usr/lib/cgi-bin/\""
    start_on_free_ports launch_existing_lighttpd 2 "$dir/stderr.log" "$dir/error.log" || return 1
    existing_logs="$dir/error.log,$dir/stderr.log"
}

# $1: the HTTP port, $2: the HTTPS port.
launch_existing_lighttpd() {
    local dir=$work_dir/lighttpd-existing
    existing_port=$1 existing_https_port=$2
    python3 "$top/tests/device/render_config.py" /etc/lighttpd/conf-available/10-ssl.conf \
        "$dir/10-ssl.conf" \
        '"/etc/lighttpd/server.pem"' "\"$device_dir/server.pem\"" \
        '"0.0.0.0:443"' "\"127.0.0.1:$existing_https_port\"" \
        'include_shell "/usr/share/lighttpd/use-ipv6.pl 443"' \
        "\$SERVER[\"socket\"] == \"[::1]:$existing_https_port\" { ssl.engine = \"enable\" }"
    python3 "$top/tests/device/render_config.py" "$top/deploy/lighttpd/50-stream-status.conf" \
        "$dir/50-stream-status.conf" \
        "\"$existing_program\"" "\"$device_dir/root$existing_program\"" \
        "/usr/share/stream-status/web" "$device_dir/web" \
        "/etc/lighttpd/stream-status.htdigest" "$device_dir/stream-status.htdigest" \
        "/run/lighttpd/stream-status.socket" "$dir/stream-status.socket" \
        "/var/log/lighttpd/stream-status-login.log" "$existing_login_log" \
        "var.stream_status_https_port_suffix = \"\"" "var.stream_status_https_port_suffix = \":$existing_https_port\"" \
        "/usr/libexec/stream-status/lighttpd-realm /etc/stream-status/realm" "$device_dir/lighttpd/lighttpd-realm $device_dir/realm" \
        "var.stream_status_share = \"/usr/share/stream-status/lighttpd\"" "var.stream_status_share = \"$device_dir/lighttpd\""
    python3 "$top/tests/device/render_config.py" /etc/lighttpd/lighttpd.conf \
        "$dir/lighttpd.conf" \
        '"/var/www/html"' "\"$dir/htdocs\"" \
        '"/var/cache/lighttpd/uploads"' "\"$dir/uploads\"" \
        '"/var/log/lighttpd/error.log"' "\"$dir/error.log\"" \
        '"/run/lighttpd.pid"' "\"$dir/lighttpd.pid\"" \
        "server.port                 = 80" "server.port = $existing_port" \
        'include_shell "/usr/share/lighttpd/use-ipv6.pl " + server.port' \
        "\$SERVER[\"socket\"] == \"[::1]:$existing_port\" { }" \
        'include "/etc/lighttpd/conf-enabled/*.conf"' \
        "include \"$dir/10-cgi.conf\" include \"/etc/lighttpd/conf-available/10-fastcgi.conf\" include \"$dir/10-ssl.conf\" include \"$dir/50-stream-status.conf\"" \
        + 'server.bind = "127.0.0.1"' \
        + "# Test only: the private bus, the syslog capture and the start marker." \
        + "$(lighttpd_test_env)"
    no_checkout_paths "$dir"/*.conf || exit 1
    env "$server_env_marker" lighttpd -D -f "$dir/lighttpd.conf" 2>>"$dir/stderr.log" &
    remember_started $!
    wait_for_port $! "$existing_port" && wait_for_port $! "$existing_https_port" ||
        { drop_last_started; return 1; }
}

# True when a socket listens at path $1 (/proc/net/unix, the flag of a listening socket): the
# file alone shows only that it is bound, and a connection before listen() is refused.
unix_socket_listens() {
    awk -v path="$1" '$NF == path && $4 == "00010000" { found = 1 } END { exit !found }' /proc/net/unix
}

# Starts fcgiwrap as www-data as Debian's init script does with deploy/nginx/fcgiwrap.default
# (FCGI_CHILDREN workers, DAEMON_OPTS, PATH as its whole environment), and nginx under Debian's
# own /etc/nginx/nginx.conf with the site deploy/nginx/stream-status.conf, on free loopback
# ports; sets nginx_http_port, nginx_https_port, nginx_logs, nginx_error_log and nginx_login_log.
start_device_nginx() {
    local dir=$work_dir/nginx socket
    mkdir -p "$dir/run"
    chown "$web_user:$web_user" "$dir/run"
    socket=$dir/run/fcgiwrap.socket
    nginx_error_log=$dir/error.log
    nginx_login_log=$dir/stream-status-login.log
    nginx_logs="$nginx_error_log,$dir/fcgiwrap.log"
    local FCGI_CHILDREN DAEMON_OPTS
    # shellcheck source=/dev/null
    source "$top/deploy/nginx/fcgiwrap.default"
    # fcgiwrap's prefork children outlive their parent: a process group of its own, stopped
    # as a whole.
    # shellcheck disable=SC2086
    env "$server_env_marker" setsid setpriv --reuid="$web_user" --regid="$web_user" \
        --clear-groups -- env -i PATH="$fcgiwrap_path" \
        fcgiwrap -c "$FCGI_CHILDREN" $DAEMON_OPTS -s "unix:$socket" 2>>"$dir/fcgiwrap.log" &
    remember_started -$!
    local deadline=$((SECONDS + 10))
    until unix_socket_listens "$socket"; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "fcgiwrap did not start" >&2; return 1; }
        sleep 0.05
    done
    nginx_fcgi_socket=$socket
    start_on_free_ports launch_device_nginx 2 "$nginx_error_log"
}

# $1: the HTTP port, $2: the HTTPS port.
launch_device_nginx() {
    local dir=$work_dir/nginx socket=$nginx_fcgi_socket params
    nginx_http_port=$1 nginx_https_port=$2
    params=$(test_program_env | sed 's/^\([^=]*\)=\(.*\)$/fastcgi_param \1 "\2";/' | tr '\n' ' ')
    python3 "$top/tests/device/render_config.py" "$top/deploy/nginx/stream-status.conf" \
        "$dir/site.conf" \
        "listen 80 default_server;" "listen 127.0.0.1:$nginx_http_port default_server;" \
        "listen [::]:80 default_server;" "listen [::1]:$nginx_http_port default_server;" \
        "listen 443 ssl default_server;" "listen 127.0.0.1:$nginx_https_port ssl default_server;" \
        "listen [::]:443 ssl default_server;" "listen [::1]:$nginx_https_port ssl default_server;" \
        "https://\$host\$request_uri" "https://\$host:$nginx_https_port\$request_uri" \
        "/etc/nginx/ssl/stream-status.crt" "$device_dir/stream-status.crt" \
        "/etc/nginx/ssl/stream-status.key" "$device_dir/stream-status.key" \
        "/etc/nginx/stream-status.htpasswd" "$device_dir/stream-status.htpasswd" \
        "/etc/nginx/stream-status-params.conf;" "$device_dir/stream-status-params.conf; $params" \
        "/usr/libexec/stream-status/stream-status.cgi;" "$device_dir/stream-status.cgi;" \
        "/usr/libexec/stream-status/stream-metrics.cgi;" "$device_dir/stream-metrics.cgi;" \
        "/etc/nginx/stream-status-scrape*.conf;" "$device_dir/${device_without_ca:+no-}stream-status-scrape*.conf;" \
        "/usr/share/stream-status/web/" "$device_dir/web/" \
        "/var/log/nginx/access.log;" "$dir/access.log;" \
        "/var/log/nginx/stream-status-login.log" "$nginx_login_log" \
        "unix:/run/fcgiwrap.socket" "unix:$socket"
    # Debian's own nginx.conf, with only its paths replaced: the pid file, the logs and the
    # sites (this one alone). It runs in the foreground (-g) and keeps its temporary files in
    # Debian's /var/lib/nginx.
    python3 "$top/tests/device/render_config.py" /etc/nginx/nginx.conf "$dir/nginx.conf" \
        "pid /run/nginx.pid;" "pid $dir/nginx.pid;" \
        "/var/log/nginx/error.log" "$nginx_error_log" \
        "/var/log/nginx/access.log" "$dir/access.log" \
        "include /etc/nginx/sites-enabled/*;" "include $dir/site.conf;" \
        "worker_processes auto;" "worker_processes ${device_connections:+1}${device_connections:-auto};" \
        "worker_connections 768;" "worker_connections ${device_connections:+$((device_connections + nginx_own_connections))}${device_connections:-768};"
    no_checkout_paths "$dir/site.conf" "$dir/nginx.conf" || exit 1
    env "$server_env_marker" nginx -g "daemon off;" -c "$dir/nginx.conf" -e "$nginx_error_log" &
    remember_started $!
    wait_for_port $! "$nginx_https_port" && wait_for_port $! "$nginx_http_port" ||
        { drop_last_started; return 1; }
}

# fail2ban takes the shipped jails, enabled, with the shipped filters: its own configuration
# check (fail2ban-client -t) on a copy of Debian's /etc/fail2ban holding them, the logs pointed
# at files that exist.
check_fail2ban_jails() {
    local dir=$work_dir/fail2ban log=$work_dir/fail2ban-test.log
    rm -rf "$dir"
    cp -r /etc/fail2ban "$dir"
    # Debian's own jail (sshd) wants a log this machine may not have.
    rm -f "$dir/jail.d/defaults-debian.conf"
    cp "$top"/deploy/fail2ban/filter.d/*.conf "$dir/filter.d/"
    cp "$top"/deploy/fail2ban/action.d/*.conf "$dir/action.d/"
    : >"$log"
    python3 "$top/tests/device/render_config.py" "$top/deploy/fail2ban/jail.d/stream-status.conf" \
        "$dir/jail.d/stream-status.conf" "enabled   = false" "enabled   = true" \
        /var/log/lighttpd/stream-status-login.log "$log" /var/log/nginx/stream-status-login.log "$log"
    fail2ban-client -c "$dir" -t >"$work_dir/fail2ban-client.out" 2>&1 ||
        { cat "$work_dir/fail2ban-client.out" >&2; return 1; }
    local jail
    for jail in stream-status-lighttpd stream-status-nginx; do
        fail2ban-client -c "$dir" -d 2>/dev/null | grep -qF "['add', '$jail'," ||
            { echo "fail2ban has no jail $jail" >&2; return 1; }
    done
    echo "fail2ban takes both jails and their filters"
}

# in_device_namespace NAME SCRIPT: runs the bash SCRIPT in a network namespace of its own
# (loopback only, up) with the device's files, bus and realm, the libraries sourced, its work in
# $work_dir/NAME and everything it starts stopped when it ends. $device_connections passes on.
in_device_namespace() {
    # shellcheck disable=SC2016
    unshare --net -- env top="$top" work_dir="$work_dir/$1" device_dir="$device_dir" \
        bus_address="$bus_address" realm="$realm" device_connections="${device_connections:-}" \
        bash -c '
        set -euo pipefail
        source "$top/scripts/lib/common.sh"
        source "$top/scripts/lib/services.sh"
        source "$top/scripts/lib/device.sh"
        mkdir -p "$work_dir"
        trap stop_started EXIT
        ip link set lo up
        eval "$1"' in-device-namespace "$2"
}

# The nftables rule of deploy/nftables/ with the device lighttpd, both in a network namespace of
# their own (loopback only, taking any address of fd53:7e57::/32) with the test's ports in the
# rule: tests/device/nftables_test.py.
check_nftables_rule() {
    # shellcheck disable=SC2016
    in_device_namespace nftables '
        ip -6 route add local fd53:7e57::/32 dev lo
        start_device_lighttpd
        python3 "$top/tests/device/render_config.py" "$top/deploy/nftables/stream-status.nft" \
            "$work_dir/stream-status.nft" "{ 80, 443 }" \
            "{ $lighttpd_http_port, $lighttpd_https_port }"
        DEVICE_DIR=$device_dir STREAM_STATUS_BUS=$bus_address NFT_RULES=$work_dir/stream-status.nft \
            timeout 120 python3 "$top/tests/device/nftables_test.py" "$lighttpd_http_port" \
            "$lighttpd_https_port"'
}

# nginx counts its two listening sockets among its connections, lighttpd does not: with these
# beside, both take the same number of clients.
nginx_own_connections=2

# The guess limit per IPv6 /64 of the device lighttpd, nginx and the existing lighttpd with the
# snippet, and the client their login logs name, all in a network namespace of their own whose
# loopback takes any address of fd53::/16 and of a few networks whose addresses start with "::"
# (local routes; the client binds with IP_FREEBIND): tests/device/network_test.py.
check_network_limits() {
    # shellcheck disable=SC2016
    in_device_namespace networks '
        for network in fd53::/16 0:0:5::/48 0:0:0:5::/64 0:0:0:0:5::/80; do
            ip -6 route add local "$network" dev lo
        done
        # curl binds its source address as given, without IP_FREEBIND.
        sysctl -q -w net.ipv6.ip_nonlocal_bind=1
        start_device_lighttpd
        start_device_nginx
        start_existing_lighttpd
        DEVICE_DIR=$device_dir STREAM_STATUS_BUS=$bus_address timeout 200 \
            python3 "$top/tests/device/network_test.py" \
            "lighttpd=digest:$lighttpd_https_port:$lighttpd_login_log" \
            "nginx=basic:$nginx_https_port:$nginx_login_log" \
            "existing lighttpd=digest:$existing_https_port:$existing_login_log:h2"'
}

# Trickling connections from as many addresses as the nftables rule's cap needs to fill each
# server's connections (set to $1 here, to stay small; Debian's own otherwise), in a network
# namespace of its own: tests/device/trickle_test.py.

check_trickles() {
    # shellcheck disable=SC2016
    device_connections=$1 in_device_namespace trickles '
        start_device_lighttpd
        start_device_nginx
        python3 "$top/tests/device/render_config.py" "$top/deploy/nftables/stream-status.nft" \
            "$work_dir/stream-status.nft" "{ 80, 443 }" \
            "{ $lighttpd_http_port, $lighttpd_https_port, $nginx_http_port, $nginx_https_port }"
        nft -f "$work_dir/stream-status.nft"
        DEVICE_DIR=$device_dir STREAM_STATUS_BUS=$bus_address timeout 300 \
            python3 "$top/tests/device/trickle_test.py" \
            "lighttpd=digest:$lighttpd_http_port:$lighttpd_https_port:$device_connections:held" \
            "nginx=basic:$nginx_http_port:$nginx_https_port:$device_connections:holds"'
}

# Debian's fcgiwrap.service with deploy/nginx/fcgiwrap.service.d/ as systemd reads them (offline,
# systemd-analyze verify in a directory of the test's own): the drop-in parses, and the unit
# then starts fcgiwrap under env -i with FCGI_CHILDREN workers on the socket passed as its
# standard input.
check_fcgiwrap_dropin() {
    local dir=$work_dir/systemd/system dump
    mkdir -p "$dir/fcgiwrap.service.d"
    cp /lib/systemd/system/fcgiwrap.service /lib/systemd/system/fcgiwrap.socket "$dir/"
    cp "$top/deploy/nginx/fcgiwrap.service.d/stream-status.conf" "$dir/fcgiwrap.service.d/"
    dump=$(SYSTEMD_LOG_LEVEL=debug systemd-analyze verify "$dir/fcgiwrap.service" 2>&1) ||
        { echo "$dump" >&2; return 1; }
    local want
    for want in "DropIn Path: $dir/fcgiwrap.service.d/stream-status.conf" \
        'Command Line: /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /usr/sbin/fcgiwrap -c "\${FCGI_CHILDREN}" "\$DAEMON_OPTS"' \
        "StandardInput: socket" "Environment: FCGI_CHILDREN=16" \
        "EnvironmentFile: -/etc/default/fcgiwrap"; do
        grep -qF -- "$want" <<<"$dump" || { echo "fcgiwrap.service with the drop-in lacks: $want" >&2; return 1; }
    done
    [ "$(grep -c 'Command Line:' <<<"$dump")" -eq 1 ] ||
        { echo "fcgiwrap.service with the drop-in has more than one ExecStart" >&2; return 1; }
    echo "systemd takes fcgiwrap's drop-in: env -i, FCGI_CHILDREN workers, the socket on stdin"
}
