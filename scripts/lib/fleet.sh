# Simulated devices on a bridge of their own: a hub network namespace holding the bridge (and,
# run in it by the caller, Prometheus, Alertmanager and the webhook receiver), and per device a
# network and UTS namespace with its own address and host name, bus, simulator, certificate from
# the fleet CA, the CA's certificate for the scraper's, and lighttpd from
# deploy/lighttpd/lighttpd.conf; the programs and the page are
# installed once for all of them. No address outside the namespaces made here is used, so
# nothing leaves them. Sourced after common.sh, services.sh, device.sh and prometheus.sh; needs
# root.
# shellcheck shell=bash
# A library: its variables are set and read by the scripts that source it, which shellcheck
# cannot see from this file alone.
# shellcheck disable=SC2034,SC2154

# The first bridge's network: the hub is .0.1, the devices from .0.10 on. A Linux bridge takes
# at most 1,023 ports, so every fleet_bridge_ports devices get a bridge of their own, fleet1,
# fleet2, ..., each with a /16 of its own (10.78, 10.79, ...) and the hub at .0.1 in it.
fleet_net=10.77
fleet_hub_address=$fleet_net.0.1
fleet_bridge=fleet0
fleet_bridge_ports=1000
# How many bridges the hub has (fleet_hub_up makes the first).
fleet_bridges=0
# Set by fleet_hub_up and fleet_device_up.
hub_pid=
fleet_devices=()
# A cgroup v2 of the fleet's own (fleet_cgroup_up; none when empty), with one cgroup per device
# under it that holds every process started for the device and all they fork: fcgiwrap reaps
# the programs it runs without their CPU time reaching its own, so a device's CPU time can
# only be read whole from its cgroup.
fleet_cgroup=

# The address of device number $1 (from 0): on its bridge's /16, 200 in each /24, from .10 on.
fleet_address() {
    local bridge=$(($1 / fleet_bridge_ports)) port=$(($1 % fleet_bridge_ports))
    echo "10.$((${fleet_net#10.} + bridge)).$((port / 200)).$((port % 200 + 10))"
}

# fleet_bridge_of INDEX: sets REPLY to the bridge of device number INDEX, made (with the hub's
# address on it) when it is the first device there.
fleet_bridge_of() {
    local bridge=$(($1 / fleet_bridge_ports))
    REPLY=fleet$bridge
    [ "$bridge" -ge "$fleet_bridges" ] || return 0
    in_hub ip link add "$REPLY" type bridge
    in_hub ip addr add "10.$((${fleet_net#10.} + bridge)).0.1/16" dev "$REPLY"
    in_hub ip link set "$REPLY" up
    fleet_bridges=$((bridge + 1))
}

# Waits until the process $1 (started by unshare) is in a network namespace of its own.
await_own_namespace() {
    local deadline=$((SECONDS + 5))
    until [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "no namespace for process $1" >&2; return 1; }
        sleep 0.02
    done
}

# in_namespace HOLDER COMMAND...: runs a command in the network namespace process HOLDER holds.
in_namespace() {
    local holder=$1
    shift
    nsenter --net="/proc/$holder/ns/net" "$@"
}

in_hub() { in_namespace "$hub_pid" "$@"; }

# fleet_hub_up DIR: the hub namespace with the bridge, the fleet's files under DIR (made
# traversable: the devices' web servers run as www-data).
fleet_hub_up() {
    fleet_dir=$1
    mkdir -p "$fleet_dir/devices" "$fleet_dir/shared"
    chmod 755 "$fleet_dir" "$fleet_dir/devices"
    unshare --net sleep infinity &
    hub_pid=$!
    remember_started "$hub_pid"
    await_own_namespace "$hub_pid"
    in_hub ip link set lo up
    in_hub ip link add "$fleet_bridge" type bridge
    in_hub ip addr add "$fleet_hub_address/16" dev "$fleet_bridge"
    in_hub ip link set "$fleet_bridge" up
    fleet_bridges=1
    fleet_install_shared
}

# One copy of the programs and the page for every device.
fleet_install_shared() {
    local shared=$fleet_dir/shared
    install -m 755 "$build_dir/stream-status.cgi" "$build_dir/stream-metrics.cgi" "$shared/"
    install -m 755 -d "$shared/web"
    install -m 644 "$top"/web/* "$shared/web/"
    # lighttpd's share as the package installs it: its workers, www-data, load the Lua scripts,
    # which a checkout in a private directory would keep from them.
    install_lighttpd_share "$shared/lighttpd"
}

# Stops every device and the hub: every process in their namespaces (found in one pass over
# /proc: a fleet is thousands of processes), SIGTERM, up to 10 s, then SIGKILL; the holders
# stay for stop_started, whose end takes the namespaces, their veths and the bridge along.
# A process found is signalled only while it still has the start time it was found with.
fleet_down() {
    local holders=() dir pid
    [ -z "$hub_pid" ] || holders+=("$hub_pid")
    for dir in "${fleet_dir:-/nonexistent}"/devices/*/ "${fleet_dir:-/nonexistent}"/hosts/*/; do
        [ -f "$dir/holder" ] || continue
        # No subshell a device: a fleet is a thousand of them.
        read -r pid <"$dir/holder" && holders+=("$pid")
    done
    [ ${#holders[@]} -gt 0 ] || return 0
    local found deadline=$((SECONDS + 10))
    mapfile -t found < <(fleet_namespace_pids "${holders[@]}")
    # A hung simulator (SIGSTOP) would not see SIGTERM until it is continued.
    signal_seen TERM "${found[@]}"
    signal_seen CONT "${found[@]}"
    while mapfile -t found < <(fleet_namespace_pids "${holders[@]}") && [ ${#found[@]} -gt 0 ] &&
        [ "$SECONDS" -lt "$deadline" ]; do
        sleep 0.2
    done
    if [ ${#found[@]} -gt 0 ]; then
        echo "processes of the fleet did not stop on SIGTERM; killing ${found[*]%% *}" >&2
        signal_seen KILL "${found[@]}"
    fi
    local entry
    for entry in "${found[@]}"; do wait "${entry%% *}" 2>/dev/null || true; done
    fleet_stop_holders "${holders[@]}"
}

# fleet_stop_holders PID...: the namespaces' holders (started here, so remembered), all
# signalled at once and reaped: stop_started, one at a time, would take a minute for a thousand.
fleet_stop_holders() {
    local seen=() pid
    for pid in "$@"; do
        [ -z "${started_since[$pid]:-}" ] || seen+=("$pid ${started_since[$pid]}")
    done
    signal_seen TERM "${seen[@]}"
    for pid in "$@"; do
        [ -z "${started_since[$pid]:-}" ] || reap_started "$pid"
    done
}

# fleet_cgroup_up: the fleet's cgroup, in the cgroup v2 hierarchy (/sys/fs/cgroup, or the
# unified one of a hybrid layout; where neither is mounted, as in a chroot or a root fresh from
# debootstrap, the kernel's v2 hierarchy mounted for the run alone); fails, saying why, when
# there is none that can be written.
fleet_cgroup_mount=
fleet_cgroup_up() {
    local root
    for root in /sys/fs/cgroup /sys/fs/cgroup/unified; do
        [ "$(stat -fc %T "$root" 2>/dev/null)" != cgroup2fs ] || break
    done
    if [ "$(stat -fc %T "$root" 2>/dev/null)" != cgroup2fs ]; then
        fleet_cgroup_mount=$(mktemp -d /tmp/stream-status-cgroup2.XXXXXX)
        if ! mount -t cgroup2 cgroup2 "$fleet_cgroup_mount" 2>/dev/null; then
            rmdir "$fleet_cgroup_mount"
            fleet_cgroup_mount=
            echo "no cgroup v2 hierarchy at /sys/fs/cgroup (nor /sys/fs/cgroup/unified), and none" \
                "could be mounted: the devices' CPU time cannot be measured" >&2
            return 1
        fi
        root=$fleet_cgroup_mount
    fi
    fleet_cgroup=$(mktemp -d "$root/stream-status-fleet.XXXXXX" 2>/dev/null) ||
        { fleet_cgroup=; echo "cannot make a cgroup under $root: the devices' CPU time cannot be measured" >&2; return 1; }
}

# Removes the fleet's cgroups, once their processes are gone (fleet_down, stop_started), and the
# hierarchy it mounted. A process still in one is the fleet's own, whatever its PID: cgroup.kill
# ends it.
fleet_cgroup_down() {
    local cgroup deadline
    for cgroup in "${fleet_cgroup:-/nonexistent}"/*/ "${fleet_cgroup:-/nonexistent}/"; do
        [ -d "$cgroup" ] || continue
        if [ -s "$cgroup/cgroup.procs" ]; then
            echo "processes left in $cgroup: $(tr '\n' ' ' <"$cgroup/cgroup.procs"); killing them" >&2
            echo 1 >"$cgroup/cgroup.kill"
            deadline=$((SECONDS + 5))
            while [ -s "$cgroup/cgroup.procs" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
        fi
        rmdir "$cgroup" || echo "could not remove the cgroup $cgroup" >&2
    done
    fleet_cgroup=
    if [ -n "$fleet_cgroup_mount" ]; then
        umount "$fleet_cgroup_mount" && rmdir "$fleet_cgroup_mount" ||
            echo "could not unmount $fleet_cgroup_mount" >&2
        fleet_cgroup_mount=
    fi
    return 0
}

# in_device_cgroup DIR COMMAND...: becomes COMMAND in the cgroup of device DIR (when the fleet
# has cgroups), so that it and everything it forks is counted from its first instruction. Only
# for a command started in the background (&): it execs.
in_device_cgroup() {
    local dir=$1
    shift
    if [ -n "$fleet_cgroup" ]; then
        echo "$BASHPID" >"$fleet_cgroup/${dir##*/}/cgroup.procs" ||
            { echo "cannot join the cgroup of ${dir##*/}" >&2; exit 1; }
    fi
    exec "$@"
}

# "PID START" of each running process in the network namespaces of the holders $@, but for the
# holders. One find reads every process's namespace: a readlink each would take seconds.
fleet_namespace_pids() {
    local -A ns_of=() wanted=() holder=()
    local pid dir ns
    # A zombie's namespace reads as nothing.
    while read -r dir ns; do
        dir=${dir#/proc/}
        [ -z "$ns" ] || ns_of[${dir%/ns}]=$ns
    done < <(find /proc/[0-9]*/ns -maxdepth 1 -name net -printf '%h %l\n' 2>/dev/null)
    for pid in "$@"; do
        holder[$pid]=1
        [ -z "${ns_of[$pid]:-}" ] || wanted[${ns_of[$pid]}]=1
    done
    for pid in "${!ns_of[@]}"; do
        [ -n "${wanted[${ns_of[$pid]}]:-}" ] && [ -z "${holder[$pid]:-}" ] && process_running "$pid" &&
            read_start_time "$pid" && echo "$pid $REPLY"
    done
    return 0
}

# fleet_host_up NAME ADDRESS: a host on the bridge that is no device (a mail server, a
# stranger), a network namespace of its own with ADDRESS; NAME, short, names its link. Sets
# host_pid, the PID that holds the namespace.
fleet_host_up() {
    local dir=$fleet_dir/hosts/$1
    mkdir -p "$dir"
    unshare --net sleep infinity &
    host_pid=$!
    remember_started "$host_pid"
    echo "$host_pid" >"$dir/holder"
    await_own_namespace "$host_pid"
    fleet_link "$host_pid" "$1" "$2"
}

# fleet_device_up NAME [FROM=TO...]: device number ${#fleet_devices[@]} with host name NAME,
# started; its files in $fleet_dir/devices/NAME, its certificate from the fleet CA (fleet_ca_up
# first), signed with those changes to docs/deploy.md's commands. Its simulator serves the
# fixture fleet_fixture names (examples/streams.json when it is empty), then and after a repair.
fleet_fixture=
fleet_device_up() {
    local dir=$fleet_dir/devices/$1
    fleet_device_prepare "$1"
    fleet_device_files "$@"
    fleet_start_bus "$dir"
    fleet_start_simulator "$dir" "$(cat "$dir/fixture")"
    fleet_start_lighttpd "$dir"
}

# fleet_devices_up COUNT FORMAT JOBS: COUNT devices more, named by printf FORMAT from their
# number, made JOBS at a time (the keys and certificates, which take most of a device's time,
# in the background; the signing at the CA one at a time, under a lock, as its serial file is
# one); then every bus started, then every simulator, then every web server, each kind awaited
# together. The processes are started here, not in the background jobs, so that they are
# remembered (and stopped) as every other.
fleet_devices_up() {
    local count=$1 format=$2 jobs=$3 i name first=${#fleet_devices[@]} dirs=() pids=() pid
    for ((i = first; i < first + count; i++)); do
        # shellcheck disable=SC2059 # the format is the caller's
        name=$(printf "$format" "$i")
        fleet_device_prepare "$name"
        dirs+=("$fleet_dir/devices/$name")
    done
    local lock=$fleet_dir/ca.lock running=0 failed=0
    : >"$lock"
    for dir in "${dirs[@]}"; do
        if [ "$running" -ge "$jobs" ]; then
            wait -n || failed=1
            running=$((running - 1))
        fi
        [ "$failed" -eq 0 ] || break
        (
            fleet_ca_run=(flock "$lock" "${fleet_ca_run[@]}")
            fleet_device_files "${dir##*/}"
        ) >"$dir/files.log" 2>&1 &
        remember_started $!
        pids+=($!)
        running=$((running + 1))
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    fleet_forget_started "${pids[@]}"
    if [ "$failed" -ne 0 ]; then
        for dir in "${dirs[@]}"; do
            [ ! -s "$dir/files.log" ] || { echo "${dir##*/}:" >&2; tail -n 5 "$dir/files.log" >&2; }
        done
        return 1
    fi
    for dir in "${dirs[@]}"; do fleet_launch_bus "$dir"; done
    for dir in "${dirs[@]}"; do fleet_await_bus "$dir" || return 1; done
    for dir in "${dirs[@]}"; do fleet_launch_simulator "$dir" "$(cat "$dir/fixture")"; done
    for dir in "${dirs[@]}"; do fleet_await_simulator "$dir" || return 1; done
    for dir in "${dirs[@]}"; do fleet_launch_lighttpd "$dir"; done
    for dir in "${dirs[@]}"; do fleet_await_lighttpd "$dir" || return 1; done
}

# fleet_forget_started PID...: those started processes, ended and reaped, forgotten at once.
fleet_forget_started() {
    local -A gone=() pid
    local kept=()
    for pid in "$@"; do gone[$pid]=1; unset "started_since[$pid]"; done
    for pid in "${started_pids[@]}"; do [ -n "${gone[$pid]:-}" ] || kept+=("$pid"); done
    started_pids=("${kept[@]}")
}

# fleet_device_prepare NAME: device number ${#fleet_devices[@]}'s namespaces, holder, link on
# its bridge and host name; nothing started in them yet.
fleet_device_prepare() {
    local name=$1 index=${#fleet_devices[@]} address dir=$fleet_dir/devices/$1 holder
    address=$(fleet_address "$index")
    mkdir -p "$dir/bus/system.d" "$dir/ssl" "$dir/log" "$dir/run" "$dir/uploads"
    [ -z "$fleet_cgroup" ] || mkdir "$fleet_cgroup/$name"
    chmod 755 "$dir" "$dir/bus"
    chown "$web_user:$web_user" "$dir/log" "$dir/run" "$dir/uploads"
    unshare --net --uts sleep infinity &
    holder=$!
    remember_started "$holder"
    echo "$holder" >"$dir/holder"
    echo "$address" >"$dir/address"
    await_own_namespace "$holder"
    fleet_bridge_of "$index"
    fleet_link "$holder" "$index" "$address" "$REPLY"
    nsenter --uts="/proc/$holder/ns/uts" hostname "$name"
    echo "${fleet_fixture:-$top/examples/streams.json}" >"$dir/fixture"
    fleet_devices+=("$name")
}

# fleet_device_files NAME [FROM=TO...]: the device's certificate (signed with those changes)
# and its servers' configurations; starts nothing, so it may run in the background.
fleet_device_files() {
    local dir=$fleet_dir/devices/$1
    fleet_certificate "$1" "$dir" "${@:2}" || return 1
    sed "s/@SIMULATOR_USER@/$(id -un)/" "$top/tests/support/system-like-bus.conf" \
        >"$dir/bus/bus.conf"
    cp "$top/deploy/dbus/stream-status.conf" "$dir/bus/system.d/"
    fleet_lighttpd_config "$dir"
}

# fleet_link HOLDER INDEX ADDRESS [BRIDGE]: the device's eth0 on the bridge (the first one
# unless told), with the address.
fleet_link() {
    local holder=$1 veth=fleet-v$2 address=$3 bridge=${4:-$fleet_bridge}
    in_hub ip link add "$veth" type veth peer name eth0 netns "$holder"
    in_hub ip link set "$veth" master "$bridge" up
    in_namespace "$holder" ip link set lo up
    in_namespace "$holder" ip addr add "$address/16" dev eth0
    in_namespace "$holder" ip link set eth0 up
}

# The device's bus, configured like the system bus with the shipped policy (fleet_device_files
# wrote its configuration); its socket is $1/bus/socket.
fleet_start_bus() {
    fleet_launch_bus "$1"
    fleet_await_bus "$1"
}

fleet_launch_bus() {
    local dir=$1 holder
    read -r holder <"$dir/holder"
    in_device_cgroup "$dir" nsenter --net="/proc/$holder/ns/net" dbus-daemon --nofork \
        --config-file="$dir/bus/bus.conf" --address="unix:path=$dir/bus/socket" 2>"$dir/bus/bus.log" &
    remember_started $!
    echo $! >"$dir/bus.pid"
}

fleet_await_bus() {
    local dir=$1 deadline=$((SECONDS + 20))
    until [ -S "$dir/bus/socket" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { cat "$dir/bus/bus.log" >&2; return 1; }
        sleep 0.02
    done
}

# fleet_start_simulator DIR FIXTURE: the simulator on the device's bus, once it said it owns
# the name.
fleet_start_simulator() {
    fleet_launch_simulator "$1" "$2"
    fleet_await_simulator "$1"
}

fleet_launch_simulator() {
    local dir=$1 fixture=$2 holder
    read -r holder <"$dir/holder"
    : >"$dir/simulator.out"
    in_device_cgroup "$dir" nsenter --net="/proc/$holder/ns/net" \
        "$build_dir/tools/stream-simulator/stream-simulator" \
        --address "unix:path=$dir/bus/socket" "$fixture" >"$dir/simulator.out" 2>&1 &
    remember_started $!
    echo $! >"$dir/simulator.pid"
}

fleet_await_simulator() {
    local dir=$1 deadline=$((SECONDS + 60)) pid out
    read -r pid <"$dir/simulator.pid"
    # No grep a poll: a thousand devices are awaited one after the other.
    until { IFS= read -r -d '' out <"$dir/simulator.out" || true; } && [[ $out == *ready* ]]; do
        process_running "$pid" && [ "$SECONDS" -lt "$deadline" ] ||
            { cat "$dir/simulator.out" >&2; return 1; }
        sleep 0.02
    done
}

# True when process $1 listens on TCP port $2 in its own network namespace.
listens_in_namespace() {
    local port
    port=$(printf '%04X' "$2")
    awk -v port=":$port" 'substr($2, length($2) - 4) == port && $4 == "0A" { found = 1 }
        END { exit !found }' "/proc/$1/net/tcp" "/proc/$1/net/tcp6" 2>/dev/null
}

# The device's lighttpd: deploy/lighttpd/lighttpd.conf with the device's own files, the fleet's
# one installed copy of the programs and the page, on 443 and 80 of every address it has.
fleet_lighttpd_config() {
    local dir=$1 shared=$fleet_dir/shared
    : >"$dir/stream-status.htdigest"
    echo "stream-status@$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')" >"$dir/realm"
    chmod 644 "$dir/realm" "$dir/stream-status.htdigest"
    python3 "$top/tests/device/render_config.py" "$top/deploy/lighttpd/lighttpd.conf" \
        "$dir/lighttpd.conf" \
        '"/usr/share/stream-status/lighttpd"' "\"$shared/lighttpd\"" \
        '"/usr/libexec/stream-status/stream-status.cgi"' "\"$shared/stream-status.cgi\"" \
        '"/usr/libexec/stream-status/stream-metrics.cgi"' "\"$shared/stream-metrics.cgi\"" \
        '"/usr/share/stream-status/web"' "\"$shared/web\"" \
        '"/usr/libexec/stream-status/lighttpd-realm"' "\"$shared/lighttpd/lighttpd-realm\"" \
        '"/usr/libexec/stream-status/lighttpd-scrape-ca"' "\"$shared/lighttpd/lighttpd-scrape-ca\"" \
        '"/etc/lighttpd/stream-status.htdigest"' "\"$dir/stream-status.htdigest\"" \
        '"/etc/stream-status/realm"' "\"$dir/realm\"" \
        '"/etc/stream-status/fleet-ca.crt"' "\"$dir/fleet-ca.crt\"" \
        '"/run/lighttpd/' "\"$dir/run/" \
        '"/var/log/lighttpd/' "\"$dir/log/" \
        '"/var/cache/lighttpd/uploads"' "\"$dir/uploads\"" \
        '"/run/lighttpd.pid"' "\"$dir/run/lighttpd.pid\"" \
        '"/etc/lighttpd/ssl/' "\"$dir/ssl/" \
        + "setenv.set-environment = (\"DBUS_SYSTEM_BUS_ADDRESS\" => \"unix:path=$dir/bus/socket\")"
    no_checkout_paths "$dir/lighttpd.conf"
}

fleet_start_lighttpd() {
    fleet_launch_lighttpd "$1"
    fleet_await_lighttpd "$1"
}

fleet_launch_lighttpd() {
    local dir=$1 holder
    read -r holder <"$dir/holder"
    in_device_cgroup "$dir" nsenter --net="/proc/$holder/ns/net" lighttpd -D -f "$dir/lighttpd.conf" \
        2>>"$dir/log/stderr.log" &
    remember_started $!
    echo $! >"$dir/lighttpd.pid"
}

fleet_await_lighttpd() {
    local dir=$1 pid deadline=$((SECONDS + 20))
    read -r pid <"$dir/lighttpd.pid"
    until listens_in_namespace "$pid" 443 && listens_in_namespace "$pid" 80; do
        process_running "$pid" && [ "$SECONDS" -lt "$deadline" ] ||
            { cat "$dir/log/stderr.log" "$dir/log/error.log" >&2 2>/dev/null; return 1; }
        sleep 0.02
    done
}

# "ADDRESS NAME" per device, for /etc/hosts where Prometheus runs.
fleet_hosts() {
    local name address
    for name in "${fleet_devices[@]}"; do
        read -r address <"$fleet_dir/devices/$name/address"
        printf '%s %s\n' "$address" "$name"
    done
}

# The faults a device can be given, each undone by its repair: fleet_fault NAME FAULT and
# fleet_repair NAME FAULT, FAULT one of these.
fleet_faults=(service-stopped policy-removed service-hung web-server-stopped bus-stopped)

fleet_fault() {
    local dir=$fleet_dir/devices/$1
    case $2 in
    service-stopped) stop_started_pid "$(cat "$dir/simulator.pid")" ;;
    policy-removed)
        rm "$dir/bus/system.d/stream-status.conf"
        kill -HUP "$(cat "$dir/bus.pid")"
        ;;
    service-hung) kill -STOP "$(cat "$dir/simulator.pid")" ;;
    web-server-stopped)
        stop_started_pid "$(cat "$dir/lighttpd.pid")"
        empty_namespace_of "$dir" fcgiwrap
        ;;
    # The system bus gone, its socket with it: the service is gone from the bus too.
    bus-stopped)
        stop_started_pid "$(cat "$dir/bus.pid")"
        rm -f "$dir/bus/socket"
        ;;
    *) echo "no fault $2" >&2; return 1 ;;
    esac
}

fleet_repair() {
    local dir=$fleet_dir/devices/$1
    case $2 in
    service-stopped) fleet_start_simulator "$dir" "$(cat "$dir/fixture")" ;;
    policy-removed)
        cp "$top/deploy/dbus/stream-status.conf" "$dir/bus/system.d/"
        kill -HUP "$(cat "$dir/bus.pid")"
        ;;
    service-hung) kill -CONT "$(cat "$dir/simulator.pid")" ;;
    web-server-stopped) fleet_start_lighttpd "$dir" ;;
    # As after a device's bus restarted: the bus, then the service on it.
    bus-stopped)
        stop_started_pid "$(cat "$dir/simulator.pid")"
        fleet_start_bus "$dir"
        fleet_start_simulator "$dir" "$(cat "$dir/fixture")"
        ;;
    *) echo "no fault $2" >&2; return 1 ;;
    esac
}

# empty_namespace_of DIR COMMAND: stops the processes named COMMAND in the device's namespace
# (the fcgiwrap workers a stopped lighttpd may leave).
empty_namespace_of() {
    local pid start
    while read -r pid start; do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ] && stop_and_reap "$pid" "$start"
    done < <(fleet_namespace_pids "$(cat "$1/holder")")
    return 0
}

# run_doc_blocks DOCUMENT "NAME [FROM=TO...]" LOG COMMAND...: the blocks of DOCUMENT marked for
# NAME (tests/metrics/marked_blocks.py, with the replacements), run as written by sh -e through
# COMMAND, a prefix of programs (env -C DIR VARIABLE=VALUE, nsenter ...: no shell functions, as
# the blocks are bounded by timeout); their output goes to LOG, its end shown on failure.
run_doc_blocks() {
    local document=$1 spec script
    read -r -a spec <<<"$2"
    local log=$3
    shift 3
    script=$(python3 "$top/tests/metrics/marked_blocks.py" "$document" "${spec[@]}")
    printf '\n==> %s, %s:\n%s\n' "${document#"$top"/}" "${spec[0]}" "$script" >>"$log"
    timeout 300 "$@" sh -ec "$script" >>"$log" 2>&1 </dev/null || {
        echo "${document#"$top"/}: the blocks ${spec[0]} failed; the end of $log:" >&2
        tail -20 "$log" >&2
        return 1
    }
}

# The fleet CA of docs/deploy.md: fleet_ca_run is the command prefix (of programs) that runs a
# command where the CA is, in its directory, fleet_ca_home that directory as seen from here.
fleet_ca_run=()
fleet_ca_home=

# fleet_ca_up LOG: the CA made as docs/deploy.md makes it.
fleet_ca_up() {
    run_doc_blocks "$top/docs/deploy.md" fleet-ca "$1" "${fleet_ca_run[@]}"
}

# fleet_certificate NAME DIR [FROM=TO...]: the device's key and request made on the device (its
# host name is NAME) and the certificate signed by the CA, as docs/deploy.md says, in DIR/ssl;
# and the CA's certificate where the device's lighttpd finds the scraper's issuer (section 10).
fleet_certificate() {
    local name=$1 dir=$2 log=$fleet_dir/certificates.log
    run_doc_blocks "$top/docs/deploy.md" "device-request /etc/lighttpd/ssl=$dir/ssl" "$log" \
        nsenter --uts="/proc/$(cat "$dir/holder")/ns/uts" --wd="$dir"
    fleet_sign "$@"
}

# fleet_sign NAME DIR [FROM=TO...]: the device's request signed by the CA as docs/deploy.md
# says (with those changes to its commands), the certificate carried back to the device and put
# in DIR/ssl with the new key by the guide's own block.
fleet_sign() {
    local name=$1 dir=$2 log=$fleet_dir/certificates.log
    shift 2
    cp "$dir/$name.csr" "$fleet_ca_home/"
    run_doc_blocks "$top/docs/deploy.md" "fleet-ca-sign $*" "$log" "${fleet_ca_run[@]}" \
        env DEVICE_NAME="$name"
    cp "$fleet_ca_home/$name.crt" "$dir/"
    run_doc_blocks "$top/docs/deploy.md" "device-install /etc/lighttpd/ssl=$dir/ssl" "$log" \
        nsenter --uts="/proc/$(cat "$dir/holder")/ns/uts" --wd="$dir"
    install -m 644 "$fleet_ca_home/fleet-ca/ca.crt" "$dir/fleet-ca.crt"
}

# fleet_scraper_certificate LOG ETC HOME COMMAND...: the scraper's key and request made where
# Prometheus runs (COMMAND, a prefix of programs, working in HOME as seen from here), the
# request carried to the CA and signed there, the certificate carried back, and both in ETC
# (Prometheus' /etc/prometheus), as docs/deploy.md says.
fleet_scraper_certificate() {
    local log=$1 etc=$2 home=$3 deploy=$top/docs/deploy.md
    shift 3
    local moved=
    [ "$etc" = /etc/prometheus ] || moved=" /etc/prometheus=$etc"
    run_doc_blocks "$deploy" "scraper-request$moved" "$log" "$@"
    [ "$home" -ef "$fleet_ca_home" ] || cp "$home/stream-status-scraper.csr" "$fleet_ca_home/"
    run_doc_blocks "$deploy" scraper-sign "$log" "${fleet_ca_run[@]}"
    [ "$home" -ef "$fleet_ca_home" ] || cp "$fleet_ca_home/stream-status-scraper.crt" "$home/"
    run_doc_blocks "$deploy" "scraper-install$moved" "$log" "$@"
}
