# Following docs/deploy.md in a brand-new root: its marked command blocks, run where they say,
# and the checks of the device they leave behind. Sourced by scripts/test.d/27-guide.sh after
# common.sh, services.sh and root.sh.
# shellcheck shell=bash
# Its variables come from 27-guide.sh, which sources it.
# shellcheck disable=SC2154

guide=$top/docs/deploy.md
device_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# guide_blocks SERVER DIR: writes the guide's blocks marked for SERVER into DIR as NN.sh, in the
# guide's order, and their list as DIR/index ("NN WHERE TYPED LINE" per block). A mark is
#   <!-- guide-test: SERVER... [WHERE] [typed=N] -->
# right above a ```sh block; WHERE is build (on the build machine, in the source tree),
# build-online (there, installing packages), online (on the device, with the network: apt) or
# nothing (on the device, in its own network); typed=N: the password is typed N times.
guide_blocks() {
    local server=$1 dir=$2
    mkdir -p "$dir"
    awk -v server="$server" -v dir="$dir" '
        function fail(why) { printf "docs/deploy.md:%d: %s\n", NR, why > "/dev/stderr"; failed = 1; exit 1 }
        /^<!-- guide-test:/ {
            if (state) fail("a mark inside a block")
            if ($0 !~ / -->$/) fail("a mark must be one line ending in -->")
            marks = $0; sub(/^<!-- guide-test: */, "", marks); sub(/ *-->$/, "", marks)
            n_words = split(marks, words, " ")
            wanted = 0; where = "device"; typed = 0
            for (i = 1; i <= n_words; i++) {
                if (words[i] == "lighttpd" || words[i] == "nginx") { if (words[i] == server) wanted = 1 }
                else if (words[i] ~ /^(build|build-online|online)$/) where = words[i]
                else if (words[i] ~ /^typed=[0-9]+$/) typed = substr(words[i], 7)
                else fail("unknown word in a mark: " words[i])
            }
            state = 1; mark_line = NR; next
        }
        state == 1 {
            if ($0 != "```sh") fail("a mark must stand right above a ```sh block")
            state = 2; body = ""; next
        }
        state == 2 && $0 == "```" {
            state = 0
            if (!wanted) next
            name = sprintf("%02d", ++count)
            printf "%s", body > (dir "/" name ".sh"); close(dir "/" name ".sh")
            printf "%s %s %d %d\n", name, where, typed, mark_line > (dir "/index")
            next
        }
        state == 2 { body = body $0 "\n" }
        END {
            if (failed) exit 1
            if (state) { printf "docs/deploy.md: a marked block never ends\n" > "/dev/stderr"; exit 1 }
            if (!count) { printf "docs/deploy.md: no block marked for %s\n", server > "/dev/stderr"; exit 1 }
        }' "$guide"
}

# in_device COMMAND...: runs a command in the device root as root, in the device's network
# (device_net_pid's namespace), with a clean environment.
in_device() {
    nsenter --net="/proc/$device_net_pid/ns/net" "${device_online[@]}" "$@"
}
# The same with the host's network (apt): set by make_device_root.
device_online=()

# run_guide_block NN WHERE TYPED: runs one extracted block; its output goes to $guide_log.
run_guide_block() {
    local name=$1 where=$2 typed=$3 file=$blocks/$1.sh
    local -a command
    case "$where" in
    build-online) command=(flock "$apt_lock" sh -e "$file") ;;
    build) command=(sh -c 'cd "$1" && exec sh -e "$2"' sh "$source_copy" "$file") ;;
    *)
        cp "$file" "$root/tmp/guide-$name.sh"
        command=("${device_online[@]}" sh -c 'cd /root && exec sh -e "$1"' sh "/tmp/guide-$name.sh")
        [ "$where" = online ] ||
            command=(nsenter --net="/proc/$device_net_pid/ns/net" "${command[@]}")
        ;;
    esac
    {
        printf '\n==> block %s (%s, password typed %s times):\n' "$name" "$where" "$typed"
        cat "$file"
    } >>"$guide_log"
    # No block of the guide takes minutes; a hung one fails instead of holding the run. In the
    # foreground: in a process group of its own, a block would be stopped at its first touch of
    # the terminal (SIGTTIN, SIGTTOU) wherever script(1) runs it through a shell that forks.
    command=(timeout --foreground 300 "${command[@]}")
    local status=0 started=$SECONDS
    if [ "$typed" -gt 0 ]; then
        # The password is typed on a terminal, as a person would: script(1) gives the block one.
        local line
        for ((line = 0; line < typed; line++)); do printf '%s\n' "$password"; done |
            script -qec "$(printf '%q ' "${command[@]}")" /dev/null >>"$guide_log" 2>&1 || status=$?
    else
        "${command[@]}" </dev/null >>"$guide_log" 2>&1 || status=$?
    fi
    printf '==> block %s: exit %s after %s s\n' "$name" "$status" "$((SECONDS - started))" >>"$guide_log"
    if [ "$status" -ne 0 ]; then
        echo "the guide's block at docs/deploy.md line $(awk -v n="$name" '$1 == n { print $4 }' "$blocks/index") failed (exit $status); the end of $guide_log:" >&2
        tail -30 "$guide_log" >&2
        return 1
    fi
}

# make_device_root DIR: a brand-new bookworm root from the run's debootstrap tarball (or, where
# root_tarball is set, from that tarball of a whole bare root: root.sh's cached_root), with its
# own /proc, /sys and the /dev debootstrap made in it (not the host's: a syslog daemon's
# /dev/log must land in the root), the host's name servers, and a network namespace of its own
# (loopback only) for its servers: a chroot shares the host's network, and Debian's lighttpd in
# it would take the host's port 80. Its host name is $device_name.
make_device_root() {
    root=$1
    if [ -n "${root_tarball:-}" ]; then
        mkdir -p "$root"
        tar -C "$root" -xzf "$root_tarball"
    else
        debootstrap --variant=minbase --unpack-tarball="$tarball" bookworm "$root" "$mirror" \
            >>"$guide_log" 2>&1 || { tail -20 "$guide_log" >&2; return 1; }
    fi
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    # Terminals of its own (apt logs through one).
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    # Its own host name too (a UTS namespace), which the guide names the device's certificate by.
    unshare --net --uts sleep infinity &
    device_net_pid=$!
    remember_started "$device_net_pid"
    local deadline=$((SECONDS + 5))
    until [ "$(readlink "/proc/$device_net_pid/ns/net")" != "$(readlink /proc/self/ns/net)" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "no network namespace for the root" >&2; return 1; }
        sleep 0.05
    done
    nsenter --uts="/proc/$device_net_pid/ns/uts" hostname "$device_name"
    # CAP_SYSLOG is dropped for every process in the root: the kernel's log is the host's, and
    # the root's syslog daemon would otherwise read it away from the host's.
    device_online=(nsenter --uts="/proc/$device_net_pid/ns/uts" setpriv --bounding-set=-syslog
        chroot "$root" env -i PATH="$device_path" HOME=/root LANG=C.UTF-8)
    nsenter --net="/proc/$device_net_pid/ns/net" ip link set lo up
}

# take_device_down: every process in the root, its network, its mounts and its files.
take_device_down() {
    [ -n "${root:-}" ] || return 0
    remove_root "$root"
    [ -n "${device_net_pid:-}" ] && stop_and_reap "$device_net_pid"
    root='' device_net_pid=''
}

# device_curl ARGS...: curl in the device's network, trusting the root's certificate, with
# the device's name leading to the device. The checks would ask faster than a person does, and
# lighttpd's guess limit answers 429 past 20 requests at 5 a second from one address; curl
# cannot ask again once it has written the 429's body, so each call waits its turn instead (a
# Digest login is two requests).
device_curl() {
    sleep 0.4
    nsenter --net="/proc/$device_net_pid/ns/net" curl -s --max-time 30 \
        --cacert "$root/etc/$server/ssl/stream-status.crt" \
        --resolve "$device_name:443:127.0.0.1" --resolve "$device_name:80:127.0.0.1" "$@"
}

login_options() {
    if [ "$server" = lighttpd ]; then echo --digest -u "operator:$password"; else echo -u "operator:$password"; fi
}

wrong_login_options() {
    if [ "$server" = lighttpd ]; then echo --digest -u "operator:not-$password"; else echo -u "operator:not-$password"; fi
}

api_body='{"apiVersion":"1.0","context":"guide","method":"getAllStreams"}'

# expect_status WHAT WANTED CURL-ARGS...: the status of one request.
expect_status() {
    local what=$1 wanted=$2 got
    shift 2
    got=$(device_curl -o /dev/null -w '%{http_code}' "$@") || true
    [ "$got" = "$wanted" ] || { echo "$server: $what: HTTP $got, not $wanted" >&2; return 1; }
    say "$server: $what: $got"
}

# expect_header WHAT PATTERN CURL-ARGS...: a header line of one answer matches PATTERN (an
# extended regular expression, case ignored).
expect_header() {
    local what=$1 pattern=$2 headers
    shift 2
    headers=$(device_curl -o /dev/null -D - "$@" | tr -d '\r') || true
    grep -qiE "$pattern" <<<"$headers" ||
        { echo "$server: $what: no header line like $pattern in:" >&2; echo "$headers" >&2; return 1; }
    say "$server: $what: $(grep -iE "$pattern" <<<"$headers" | head -1)"
}

# guide_scrape_files: what section 10 has the person bring from elsewhere: the fleet CA's
# certificate, in root's home as ca.crt, and for the check "from the Prometheus server" (here
# the device itself) the scraper's certificate and key in /etc/prometheus; made once per run,
# as docs/deploy.md's section 4 makes them. Sets scraper_options, curl's options that present
# the certificate.
guide_scrape_files() {
    local pki=$work/scrape
    if [ ! -e "$pki/scraper.crt" ]; then
        mkdir -p "$pki"
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=guide fleet CA" \
            -keyout "$pki/ca.key" -out "$pki/ca.crt" 2>/dev/null
        openssl req -new -newkey rsa:2048 -nodes -subj "/CN=stream-status scraper" \
            -keyout "$pki/scraper.key" -out "$pki/scraper.csr" 2>/dev/null
        printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' >"$pki/scraper.ext"
        openssl x509 -req -in "$pki/scraper.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" \
            -CAcreateserial -days 2 -extfile "$pki/scraper.ext" -out "$pki/scraper.crt" 2>/dev/null
    fi
    install -m 644 "$pki/ca.crt" "$root/root/ca.crt"
    install -m 755 -d "$root/etc/prometheus"
    install -m 644 "$pki/scraper.crt" "$root/etc/prometheus/stream-status-scraper.crt"
    install -m 600 "$pki/scraper.key" "$root/etc/prometheus/stream-status-scraper.key"
    scraper_options=(--cert "$pki/scraper.crt" --key "$pki/scraper.key")
}
scraper_options=()

# check_safe_defaults: what the device is safe by, as the guide left it.
check_safe_defaults() {
    local api="https://$device_name/api/stream-status.cgi" realm
    # /metrics to the scraper's certificate alone, once the CA's is installed.
    expect_status "/metrics without a certificate" 401 "https://$device_name/metrics"
    # shellcheck disable=SC2046
    expect_status "/metrics with the API's login" 401 $(login_options) "https://$device_name/metrics"
    expect_status "/metrics with the scraper's certificate" 200 "${scraper_options[@]}" \
        "https://$device_name/metrics"
    expect_status "the API with the scraper's certificate, no login" 401 "${scraper_options[@]}" \
        -d "$api_body" "$api"
    # Nothing of the program at Debian's CGI directory.
    # shellcheck disable=SC2046
    expect_status "/cgi-bin/stream-status.cgi, with the login" 404 $(login_options) \
        -d "$api_body" "https://$device_name/cgi-bin/stream-status.cgi"
    expect_status "/cgi-bin/stream-status.cgi over plain HTTP" 308 -d "$api_body" \
        "http://$device_name/cgi-bin/stream-status.cgi"
    expect_header "HSTS on a 401" '^strict-transport-security: max-age=[1-9]' -d "$api_body" "$api"
    # shellcheck disable=SC2046
    expect_header "HSTS on a 404" '^strict-transport-security: max-age=[1-9]' $(login_options) \
        "https://$device_name/api/other"
    # shellcheck disable=SC2046
    expect_header "the API's caching" '^cache-control: no-store' $(login_options) -d "$api_body" "$api"
    # shellcheck disable=SC2046
    expect_header "the API's policy" "^content-security-policy: default-src 'none'; frame-ancestors 'none'" \
        $(login_options) -d "$api_body" "$api"
    # shellcheck disable=SC2046
    expect_header "the page's framing" '^x-frame-options: deny' $(login_options) \
        "https://$device_name/streams/"
    if [ "$server" = lighttpd ]; then
        realm=$(head -n 1 "$root/etc/stream-status/realm")
        expect_header "the device's own realm, SHA-256 only" \
            "^www-authenticate: digest realm=\"$realm\".*algorithm=SHA-256" -d "$api_body" "$api"
        if device_curl -o /dev/null -D - -d "$api_body" "$api" | grep -qi 'algorithm=MD5'; then
            echo "$server: an MD5 challenge is offered" >&2
            return 1
        fi
    else
        expect_header "no server version" '^server: nginx$' -d "$api_body" "$api"
    fi
}

# check_device: what the guide promises of the device it leaves behind.
check_device() {
    local fixture=$root/usr/share/stream-status-simulator/streams.json answer=$work/answer-$server.json
    # The simulator was started in the background a moment ago: it may still be taking its name.
    local deadline=$((SECONDS + 10))
    # shellcheck disable=SC2046
    until device_curl $(login_options) -d "$api_body" -o "$answer" "https://$device_name/api/stream-status.cgi" &&
        python3 "$top/tests/guide/streams.py" answer "$fixture" "$answer" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || {
            python3 "$top/tests/guide/streams.py" answer "$fixture" "$answer"
            return 1
        }
        sleep 0.2
    done
    expect_status "no login" 401 -d "$api_body" "https://$device_name/api/stream-status.cgi"
    expect_status "plain HTTP" 308 -d "$api_body" "http://$device_name/api/stream-status.cgi"
    # What the guide says of following the redirect with a login: curl -L drops the login at the
    # new port, --location-trusted keeps it.
    # shellcheck disable=SC2046
    expect_status "plain HTTP, curl -L with the login" 401 -L $(login_options) -d "$api_body" \
        "http://$device_name/api/stream-status.cgi"
    # shellcheck disable=SC2046
    expect_status "plain HTTP, curl --location-trusted with the login" 200 --location-trusted \
        $(login_options) -d "$api_body" "http://$device_name/api/stream-status.cgi"
    # shellcheck disable=SC2046
    expect_status "another URL, with the login" 404 $(login_options) "https://$device_name/api/other"
}

# check_device_name: the guide made the certificate for the device's own name, its host name;
# prints the name the certificate holds.
check_device_name() {
    local names
    names=$(openssl x509 -in "$root/etc/$server/ssl/stream-status.crt" -noout -ext subjectAltName |
        sed -n 's/^ *//; 2p')
    [ "$names" = "DNS:$device_name" ] ||
        { echo "$server: the certificate is for '$names', not the host name $device_name" >&2; return 1; }
    say "$server: the certificate is for the device's host name: $names"
    echo "$names"
}

# page_shows_streams: the status page in headless Chromium, logged in through its URL, holds a
# row for every stream the API answered.
page_shows_streams() {
    local spki page=$work/page-$server.html
    spki=$(openssl x509 -in "$root/etc/$server/ssl/stream-status.crt" -pubkey -noout |
        openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)
    # Its own process group, stopped whole: Chromium's helpers may outlive the browser.
    setsid nsenter --net="/proc/$device_net_pid/ns/net" timeout 60 chromium --headless --no-sandbox \
        --disable-gpu --user-data-dir="$work/chromium-$server" \
        --host-resolver-rules="MAP $device_name 127.0.0.1" --ignore-certificate-errors-spki-list="$spki" \
        --virtual-time-budget=10000 --dump-dom "https://operator:$password@$device_name/streams/" \
        >"$page" 2>>"$guide_log" &
    local browser=$!
    remember_started "-$browser"
    wait "$browser" || true
    stop_and_reap "-$browser"
    python3 "$top/tests/guide/streams.py" page "$work/answer-$server.json" "$page"
}

# check_bus_restart: what the guide says of restarting the bus: the simulator loses its name, the
# API still answers an empty list, and the bus check and /metrics say the service is not
# running, until it is started again.
check_bus_restart() {
    in_device /etc/init.d/dbus restart >>"$guide_log" 2>&1
    local answer owner metrics
    # shellcheck disable=SC2046
    answer=$(device_curl $(login_options) -d "$api_body" "https://$device_name/api/stream-status.cgi")
    python3 -c 'import json, sys; sys.exit(json.loads(sys.argv[1])["data"]["streams"] != [])' "$answer" ||
        { echo "$server: after the bus restart the API answers: $answer" >&2; return 1; }
    owner=$(in_device dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner string:com.velko.Streamer)
    [[ "$owner" == *"boolean false"* ]] ||
        { echo "$server: after the bus restart the service's name has an owner: $owner" >&2; return 1; }
    metrics=$(device_curl "${scraper_options[@]}" "https://$device_name/metrics")
    grep -qx 'stream_status_service_running 0' <<<"$metrics" ||
        { echo "$server: after the bus restart /metrics says:" >&2; echo "$metrics" >&2; return 1; }
    say "$server: the bus restarted: the API answers [], NameHasOwner false, stream_status_service_running 0"
    in_device sh -c 'stream-simulator /usr/share/stream-status-simulator/streams.json >/dev/null 2>&1 &'
    check_device
    say "$server: the simulator started again: the fixture's streams are back"
}

# check_removed_policy: without the package's bus policy the API answers 1100, and the program's
# AccessDenied line is in /var/log/syslog, where the guide says it is.
check_removed_policy() {
    rm "$root/usr/share/dbus-1/system.d/stream-status.conf"
    in_device /etc/init.d/dbus reload >>"$guide_log" 2>&1
    local answer
    # shellcheck disable=SC2046
    answer=$(device_curl $(login_options) -d "$api_body" "https://$device_name/api/stream-status.cgi")
    case "$answer" in *'"code": 1100'*) ;; *) echo "$server: without the policy: $answer" >&2; return 1 ;; esac
    local deadline=$((SECONDS + 5))
    until grep -a 'stream-status.cgi' "$root/var/log/syslog" 2>/dev/null | grep -q 'AccessDenied'; do
        [ "$SECONDS" -lt "$deadline" ] || {
            echo "$server: no AccessDenied line of stream-status.cgi in /var/log/syslog" >&2
            tail -5 "$root/var/log/syslog" >&2
            return 1
        }
        sleep 0.1
    done
    say "$server: without the policy: 1100, and /var/log/syslog: $(grep -a stream-status.cgi "$root/var/log/syslog" | tail -1 | cut -c1-160)"
}

# fcgiwrap_count: the fcgiwrap workers running in the root: the processes named fcgiwrap whose
# parent is not one. A worker forks for each request it takes, and the child goes by the
# worker's name until it executes the program, so counting every fcgiwrap counts the requests
# in flight too (17 or 18 on a device in use); neither server's configuration has an fcgiwrap
# parent of its workers (spawn-fcgi starts them for nginx and exits, lighttpd starts its own).
fcgiwrap_count() {
    local stat_file pid stat fields parent count=0
    # Builtins only, no subshell per process: the machine may run thousands of processes, other
    # roots' fcgiwrap among them (a fleet's devices, another run's guide).
    for stat_file in /proc/[0-9]*/stat; do
        pid=${stat_file#/proc/} && pid=${pid%/stat}
        read -r stat 2>/dev/null <"$stat_file" || continue
        [[ "$stat" == "$pid (fcgiwrap) "* ]] || continue
        [ "/proc/$pid/root" -ef "$root" ] || continue
        read -r -a fields <<<"${stat##*) }"
        [ "${fields[0]}" != Z ] || continue
        read -r parent 2>/dev/null <"/proc/${fields[1]}/stat" || parent=
        [[ "$parent" == "${fields[1]} (fcgiwrap) "* ]] || count=$((count + 1))
    done
    echo "$count"
}

# fcgiwrap_configured: how many fcgiwrap workers the guide's configuration starts: for nginx
# FCGI_CHILDREN of /etc/default/fcgiwrap, for lighttpd the "min-procs" of each of its fcgiwrap
# servers (the API's and the metrics'), as lighttpd itself reads its configuration.
fcgiwrap_configured() {
    if [ "$server" = nginx ]; then
        in_device sh -c '. /etc/default/fcgiwrap && echo "$FCGI_CHILDREN"'
    else
        in_device lighttpd -p -f /etc/lighttpd/lighttpd.conf | awk '
            /"bin-path"/ { fcgiwrap = /fcgiwrap"/ }
            fcgiwrap && /"min-procs"/ { gsub(/[^0-9]/, ""); sum += $0 }
            END { print sum + 0 }'
    fi
}

# wait_fcgiwrap_count WHAT WANTED: the count reaches WANTED within 30 s (spawn-fcgi's workers
# take their name only once each has executed fcgiwrap, and a busy machine may take its time)
# and stays there.
wait_fcgiwrap_count() {
    local what=$1 wanted=$2 deadline=$((SECONDS + 30)) got
    while got=$(fcgiwrap_count) && [ "$got" != "$wanted" ] && [ "$SECONDS" -lt "$deadline" ]; do
        sleep 0.1
    done
    sleep 0.5
    got=$(fcgiwrap_count)
    [ "$got" = "$wanted" ] ||
        { echo "$server: fcgiwrap after $what: $got workers, not $wanted" >&2; return 1; }
    say "$server: fcgiwrap after $what: $got workers"
}

# check_init_script SERVICE: Debian's init script of SERVICE (fcgiwrap for nginx, lighttpd,
# which starts its fcgiwrap processes itself), with the guide's configuration: the guide's start
# left as many workers as the configuration says, after a stop none is left, and after a start
# or a restart there are as many again. A worker missing before the init script ran shows as
# missing after the guide's start, not as one too many after the script's.
check_init_script() {
    local service=$1 configured
    configured=$(fcgiwrap_configured)
    [ "$configured" -gt 0 ] ||
        { echo "$server: the configuration starts no fcgiwrap worker ('$configured')" >&2; return 1; }
    wait_fcgiwrap_count "the guide's start" "$configured"
    local action
    for action in stop start restart stop start; do
        in_device "/etc/init.d/$service" "$action" >>"$guide_log" 2>&1
        if [ "$action" = stop ]; then
            wait_fcgiwrap_count "$service $action" 0
        else
            wait_fcgiwrap_count "$service $action" "$configured"
        fi
    done
    # shellcheck disable=SC2046
    expect_status "the API after restarting $service" 200 $(login_options) -d "$api_body" \
        "https://$device_name/api/stream-status.cgi"
}

# An address of the device's network that only the ban check's guesser uses: fail2ban ignores
# the device's own names (127.0.0.1 among them), so the guesses must come from elsewhere.
guesser=192.0.2.10

# guesser_curl ARGS...: device_curl from the guesser's address.
guesser_curl() {
    nsenter --net="/proc/$device_net_pid/ns/net" curl -s --max-time 10 \
        --cacert "$root/etc/$server/ssl/stream-status.crt" --resolve "$device_name:443:$guesser" "$@"
}

# jail_field JAIL FIELD: one line's value of fail2ban-client's status of JAIL on the device.
jail_field() {
    in_device fail2ban-client status "$1" | sed -n "s/.*$2:[[:space:]]*//p"
}

# wait_jail_field JAIL FIELD PATTERN WHAT: FIELD matches PATTERN (an extended regular
# expression) within 30 s: lighttpd writes its log out every few seconds, fail2ban reads it each
# second.
wait_jail_field() {
    local jail=$1 field=$2 pattern=$3 what=$4 deadline=$((SECONDS + 30)) got
    until got=$(jail_field "$jail" "$field") && grep -qE "$pattern" <<<"$got"; do
        [ "$SECONDS" -lt "$deadline" ] || {
            echo "$server: $what: fail2ban's \"$field\" is \"$got\"" >&2
            tail -20 "$root/var/log/fail2ban.log" >&2
            return 1
        }
        sleep 0.2
    done
    say "$server: $what: $field: $got"
}

# check_ban: fail2ban runs the server's jail as the guide left it; it ignores a wrong login from
# the device's own address, counts each one from the guesser's address once, bans that address
# in the device's firewall at the jail's maxretry (its right password then refused at the
# connection, while another address still logs in), and fail2ban-client unban lets it in again.
check_ban() {
    local jail=stream-status-$server status before maxretry guess
    status=$(in_device fail2ban-client status "$jail") ||
        { echo "$server: fail2ban has no jail $jail" >&2; return 1; }
    grep -q "^Status for the jail: $jail\$" <<<"$status" ||
        { echo "$server: fail2ban's status of $jail: $status" >&2; return 1; }
    maxretry=$(in_device fail2ban-client get "$jail" maxretry)
    before=$(jail_field "$jail" "Total failed")
    say "$server: fail2ban runs the jail $jail (maxretry $maxretry, $before refused logins so far)"
    nsenter --net="/proc/$device_net_pid/ns/net" ip address add "$guesser/32" dev lo
    local -a wrong right
    read -r -a wrong <<<"$(wrong_login_options)"
    read -r -a right <<<"$(login_options)"
    # The device's own address first: were it counted, the count at the ban would be one more.
    # shellcheck disable=SC2046
    expect_status "a wrong login from the device itself" 401 $(wrong_login_options) \
        -d "$api_body" "https://$device_name/api/stream-status.cgi"
    for ((guess = 1; guess <= maxretry; guess++)); do
        status=$(guesser_curl -o /dev/null -w '%{http_code}' "${wrong[@]}" -d "$api_body" \
            "https://$device_name/api/stream-status.cgi") || true
        [ "$status" = 401 ] ||
            { echo "$server: wrong login $guess of $guesser: HTTP $status, not 401" >&2; return 1; }
        # The first one alone: the count grows before any ban.
        [ "$guess" -gt 1 ] || wait_jail_field "$jail" "Total failed" "^$((before + 1))\$" \
            "the device's own wrong login, then one from $guesser"
    done
    wait_jail_field "$jail" "Banned IP list" "(^|[[:space:]])$guesser(\$|[[:space:]])" \
        "$maxretry wrong logins from $guesser"
    local counted
    counted=$(($(jail_field "$jail" "Total failed") - before))
    [ "$counted" = "$maxretry" ] ||
        { echo "$server: $jail counted $counted of $maxretry wrong logins" >&2; return 1; }
    say "$server: $jail counted each of them once"
    in_device nft list set inet f2b-table "addr-set-$jail" | grep -qF "$guesser" ||
        { echo "$server: $guesser is not in the firewall's set addr-set-$jail" >&2; return 1; }
    status=0
    guesser_curl -o /dev/null "${right[@]}" -d "$api_body" "https://$device_name/api/stream-status.cgi" ||
        status=$?
    # curl's 7: the connection was refused.
    [ "$status" = 7 ] ||
        { echo "$server: the banned $guesser with the right password: curl exit $status, not 7" >&2; return 1; }
    say "$server: the banned $guesser with the right password: connection refused"
    expect_status "another address while $guesser is banned" 200 "${right[@]}" -d "$api_body" \
        "https://$device_name/api/stream-status.cgi"
    in_device fail2ban-client unban "$guesser" >>"$guide_log"
    status=$(guesser_curl -o /dev/null -w '%{http_code}' "${right[@]}" -d "$api_body" \
        "https://$device_name/api/stream-status.cgi") || true
    [ "$status" = 200 ] ||
        { echo "$server: $guesser after fail2ban-client unban: HTTP $status, not 200" >&2; return 1; }
    say "$server: $guesser after fail2ban-client unban: $status"
}

# guide_upgrade_block FILE: writes the guide's block marked <!-- upgrade-test --> into FILE.
guide_upgrade_block() {
    awk '/^<!-- upgrade-test -->$/ { mark = 1; next }
        mark == 1 { if ($0 != "```sh") exit 1; mark = 2; next }
        mark == 2 && $0 == "```" { exit 0 }
        mark == 2 { print }' "$guide" >"$1"
    [ -s "$1" ] || { echo "docs/deploy.md: no block marked <!-- upgrade-test -->" >&2; return 1; }
}
