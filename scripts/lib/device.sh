# The device configurations under test: a bus that refuses what the system bus refuses, the
# test's certificate and users, and lighttpd and nginx started from deploy/ with only their
# device settings replaced, each on free loopback ports, their workers running as www-data.
# Sourced after common.sh and services.sh; needs root (the servers drop to www-data as on a
# device). Everything the unprivileged users must reach lies in $work_dir, made readable.
# shellcheck shell=bash

web_user=www-data
test_user=operator
test_password=stream-status-test
realm=stream-status

# What the device stages need beside the build: the servers as a device has them, the bus tools,
# openssl for the test certificate, setpriv (util-linux), perl for the include_shell lines of
# Debian's lighttpd.conf, and python3 for the clients.
device_packages=(dbus-daemon dbus-bin lighttpd lighttpd-mod-openssl nginx-light fcgiwrap openssl
    util-linux perl python3)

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

# The users file lines, made as docs/deploy.md says: htdigest's MD5 line, and its SHA-256 twin.
htdigest_line() {
    local user=$1 realm=$2 password=$3 hash=$4
    printf '%s:%s:%s\n' "$user" "$realm" \
        "$(printf '%s:%s:%s' "$user" "$realm" "$password" | "$hash" | cut -d' ' -f1)"
}

# The program, the status page, the syslog capture shim and the test's certificate, key and
# users files in $work_dir/device, readable by the web server's user.
make_device_files() {
    device_dir=$work_dir/device
    mkdir -p "$device_dir"
    install -m 755 "$build_dir/stream-status.cgi" "$device_dir/stream-status.cgi"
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
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
        -addext subjectAltName=IP:127.0.0.1 -keyout "$device_dir/stream-status.key" \
        -out "$device_dir/stream-status.crt" 2>/dev/null
    {
        htdigest_line "$test_user" "$realm" "$test_password" sha256sum
        htdigest_line "$test_user" "$realm" "$test_password" md5sum
    } >"$device_dir/stream-status.htdigest"
    printf '%s:%s\n' "$test_user" "$(openssl passwd -6 "$test_password")" \
        >"$device_dir/stream-status.htpasswd"
    chmod 644 "$device_dir"/stream-status.ht*
    chmod 755 "$device_dir"
}

# The environment the test adds to every program start: the private bus, the syslog capture and
# the start marker.
test_program_env() {
    printf '%s\n' "DBUS_SYSTEM_BUS_ADDRESS=$bus_address" \
        "LD_PRELOAD=$device_dir/syslog_capture.so $device_dir/start_marker.so" \
        "SYSLOG_CAPTURE_FILE=$device_dir/syslog" "START_MARKER_FILE=$device_dir/starts"
}

# Starts lighttpd from deploy/lighttpd/lighttpd.conf as on a device (started as root, serving
# as www-data) on free loopback ports; sets lighttpd_http_port, lighttpd_https_port and
# lighttpd_logs.
start_device_lighttpd() {
    local dir=$work_dir/lighttpd
    mkdir -p "$dir"
    # lighttpd opens its error log once it runs as www-data, as in Debian's /var/log/lighttpd.
    chown "$web_user:$web_user" "$dir"
    lighttpd_log=$dir/error.log
    start_on_free_ports launch_device_lighttpd 2 "$dir/stderr.log" "$lighttpd_log" || return 1
    lighttpd_logs="$lighttpd_log,$dir/stderr.log"
}

# $1: the HTTP port, $2: the HTTPS port.
launch_device_lighttpd() {
    local dir=$work_dir/lighttpd env_list
    lighttpd_http_port=$1 lighttpd_https_port=$2
    env_list=$(test_program_env | sed 's/^\([^=]*\)=\(.*\)$/"\1" => "\2",/' | tr '\n' ' ')
    python3 "$top/tests/device/render_config.py" "$top/deploy/lighttpd/lighttpd.conf" \
        "$dir/lighttpd.conf" \
        "var.stream_status_share = \"/usr/share/stream-status/lighttpd\"" "var.stream_status_share = \"$top/deploy/lighttpd\"" \
        "var.stream_status_program = \"/usr/lib/cgi-bin/stream-status.cgi\"" "var.stream_status_program = \"$device_dir/stream-status.cgi\"" \
        "var.stream_status_page = \"/usr/share/stream-status/web\"" "var.stream_status_page = \"$device_dir/web\"" \
        "var.stream_status_users = \"/etc/lighttpd/stream-status.htdigest\"" "var.stream_status_users = \"$device_dir/stream-status.htdigest\"" \
        "var.https_port = 443" "var.https_port = $lighttpd_https_port" \
        "var.http_port = 80" "var.http_port = $lighttpd_http_port" \
        "var.https_port_suffix = \"\"" "var.https_port_suffix = \":$lighttpd_https_port\"" \
        "var.certificate = \"/etc/lighttpd/ssl/stream-status.crt\"" "var.certificate = \"$device_dir/stream-status.crt\"" \
        "var.private_key = \"/etc/lighttpd/ssl/stream-status.key\"" "var.private_key = \"$device_dir/stream-status.key\"" \
        "var.bind_address = \"\"" "var.bind_address = \"127.0.0.1\"" \
        "var.pid_file = \"/run/lighttpd.pid\"" "var.pid_file = \"$dir/lighttpd.pid\"" \
        "var.error_log = \"/var/log/lighttpd/error.log\"" "var.error_log = \"$lighttpd_log\"" \
        + "# Test only: the private bus, the syslog capture and the start marker." \
        + "setenv.set-environment = (${env_list%, })"
    lighttpd -D -f "$dir/lighttpd.conf" 2>>"$dir/stderr.log" &
    started_pids+=($!)
    wait_for_port $! "$lighttpd_https_port" && wait_for_port $! "$lighttpd_http_port" ||
        { drop_last_started; return 1; }
}

# Starts Debian's own lighttpd configuration (/etc/lighttpd/lighttpd.conf, serving a document
# root) with deploy/lighttpd/50-stream-status.conf enabled, as lighty-enable-mod would, on a free
# loopback port; sets existing_port, existing_logs and existing_page (a page of its document
# root, which must stay served without a login).
start_existing_lighttpd() {
    local dir=$work_dir/lighttpd-existing
    mkdir -p "$dir/htdocs" "$dir/uploads"
    existing_page="the existing site's own page"
    echo "$existing_page" >"$dir/htdocs/index.html"
    chmod -R a+rX "$dir"
    chown "$web_user:$web_user" "$dir"
    python3 "$top/tests/device/render_config.py" "$top/deploy/lighttpd/50-stream-status.conf" \
        "$dir/50-stream-status.conf" \
        "/usr/lib/cgi-bin/stream-status.cgi" "$device_dir/stream-status.cgi" \
        "/usr/share/stream-status/web" "$device_dir/web" \
        "/etc/lighttpd/stream-status.htdigest" "$device_dir/stream-status.htdigest" \
        "/usr/share/stream-status/lighttpd/" "$top/deploy/lighttpd/"
    start_on_free_ports launch_existing_lighttpd 1 "$dir/stderr.log" "$dir/error.log" || return 1
    existing_logs="$dir/error.log,$dir/stderr.log"
}

# $1: the port.
launch_existing_lighttpd() {
    local dir=$work_dir/lighttpd-existing env_list
    existing_port=$1
    env_list=$(test_program_env | sed 's/^\([^=]*\)=\(.*\)$/"\1" => "\2",/' | tr '\n' ' ')
    python3 "$top/tests/device/render_config.py" /etc/lighttpd/lighttpd.conf \
        "$dir/lighttpd.conf" \
        '"/var/www/html"' "\"$dir/htdocs\"" \
        '"/var/cache/lighttpd/uploads"' "\"$dir/uploads\"" \
        '"/var/log/lighttpd/error.log"' "\"$dir/error.log\"" \
        '"/run/lighttpd.pid"' "\"$dir/lighttpd.pid\"" \
        "server.port                 = 80" "server.port = $existing_port" \
        'include_shell "/usr/share/lighttpd/use-ipv6.pl " + server.port' "" \
        'include "/etc/lighttpd/conf-enabled/*.conf"' "include \"$dir/50-stream-status.conf\"" \
        + 'server.bind = "127.0.0.1"' \
        + "# Test only: the private bus, the syslog capture and the start marker." \
        + "setenv.set-environment = (${env_list%, })"
    lighttpd -D -f "$dir/lighttpd.conf" 2>>"$dir/stderr.log" &
    started_pids+=($!)
    wait_for_port $! "$existing_port" || { drop_last_started; return 1; }
}

# Starts fcgiwrap as www-data with the options of deploy/nginx/fcgiwrap.default, and nginx with
# the site deploy/nginx/stream-status.conf on free loopback ports; sets nginx_http_port,
# nginx_https_port and nginx_logs.
start_device_nginx() {
    local dir=$work_dir/nginx socket
    mkdir -p "$dir/run"
    chown "$web_user:$web_user" "$dir/run"
    socket=$dir/run/fcgiwrap.socket
    nginx_logs="$dir/error.log,$dir/fcgiwrap.log"
    local DAEMON_OPTS
    # shellcheck source=/dev/null
    DAEMON_OPTS=$(source "$top/deploy/nginx/fcgiwrap.default" && echo "$DAEMON_OPTS")
    # fcgiwrap's prefork children outlive their parent: a process group of its own, stopped
    # as a whole.
    # shellcheck disable=SC2086
    setsid setpriv --reuid="$web_user" --regid="$web_user" --clear-groups -- \
        fcgiwrap $DAEMON_OPTS -s "unix:$socket" 2>>"$dir/fcgiwrap.log" &
    started_pids+=(-$!)
    local deadline=$((SECONDS + 10))
    until [ -S "$socket" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "fcgiwrap did not start" >&2; return 1; }
        sleep 0.05
    done
    nginx_fcgi_socket=$socket
    start_on_free_ports launch_device_nginx 2 "$dir/error.log"
}

# $1: the HTTP port, $2: the HTTPS port.
launch_device_nginx() {
    local dir=$work_dir/nginx socket=$nginx_fcgi_socket params
    nginx_http_port=$1 nginx_https_port=$2
    params=$(test_program_env | sed 's/^\([^=]*\)=\(.*\)$/fastcgi_param \1 "\2";/' | tr '\n' ' ')
    python3 "$top/tests/device/render_config.py" "$top/deploy/nginx/stream-status.conf" \
        "$dir/site.conf" \
        "listen 80 default_server;" "listen 127.0.0.1:$nginx_http_port default_server;" \
        "listen [::]:80 default_server;" "" \
        "listen 443 ssl default_server;" "listen 127.0.0.1:$nginx_https_port ssl default_server;" \
        "listen [::]:443 ssl default_server;" "" \
        "https://\$host\$request_uri" "https://\$host:$nginx_https_port\$request_uri" \
        "/etc/nginx/ssl/stream-status.crt" "$device_dir/stream-status.crt" \
        "/etc/nginx/ssl/stream-status.key" "$device_dir/stream-status.key" \
        "/etc/nginx/stream-status.htpasswd" "$device_dir/stream-status.htpasswd" \
        "/etc/nginx/stream-status-params.conf;" "$top/deploy/nginx/stream-status-params.conf; $params" \
        "/usr/lib/cgi-bin/stream-status.cgi;" "$device_dir/stream-status.cgi;" \
        "/usr/share/stream-status/web/" "$device_dir/web/" \
        "unix:/run/fcgiwrap.socket" "unix:$socket"
    # The main configuration is Debian's, cut to what a test needs: workers as www-data,
    # temporary files and logs in the test's directory.
    cat >"$dir/nginx.conf" <<CONF
daemon off;
user $web_user;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 768; }
http {
    access_log off;
    client_body_temp_path $dir/body;
    fastcgi_temp_path $dir/fastcgi;
    proxy_temp_path $dir/proxy;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    include $dir/site.conf;
}
CONF
        nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
        started_pids+=($!)
        wait_for_port $! "$nginx_https_port" && wait_for_port $! "$nginx_http_port" ||
            { drop_last_started; return 1; }
}
