# Brand-new Debian roots for runs that need a machine of their own: the mirror from this machine's
# apt sources, the processes running in a root, and taking a root down without deleting through
# a mount. Sourced after common.sh and services.sh.
# shellcheck shell=bash
# A library: its variables are set and read by the scripts that source it, which shellcheck
# cannot see from this file alone.
# shellcheck disable=SC2034,SC2154

# Prints the Debian mirror this machine's apt uses: the first URIs: of its deb822 sources (not
# the security archive's, which holds no bookworm release), or the first deb line of
# sources.list (as debootstrap writes it into a root it makes).
apt_mirror() {
    local uri
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '$1 == "URIs:" && $2 !~ /security/ { print $2; exit }')
    [ -n "$uri" ] || uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk '$1 == "deb" { sub(/\[[^]]*\]/, ""); print $2; exit }')
    [ -n "$uri" ] || { echo "no Debian mirror in this machine's apt sources" >&2; return 1; }
    echo "$uri"
}

# Prints the mount points at or under directory $1, deepest first (mountinfo's octal escapes,
# such as \040 for a space, decoded).
mounts_under() {
    local dir
    dir=$(realpath -m "$1")
    awk '{ print $5 }' /proc/self/mountinfo | while IFS= read -r point; do
        point=$(printf '%b' "$point")
        [ "$point" = "$dir" ] || [[ "$point" == "$dir"/* ]] && printf '%s\n' "$point"
    done | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2-
    return 0
}

# Unmounts everything at or under $1, deepest first; lazily only what stays busy.
unmount_under() {
    local point
    while IFS= read -r point; do
        umount "$point" 2>/dev/null || umount -l "$point"
    done < <(mounts_under "$1")
}

# Prints "PID START" of each process whose root directory is $1 (a chroot's daemons leave the
# process group of whoever started them, so this is how to find them). Zombies count not.
root_processes() {
    local dir pid_dir pid
    dir=$(realpath -m "$1")
    # -ef compares the root's device and inode, with no readlink forked per process: a machine
    # may run thousands.
    for pid_dir in /proc/[0-9]*; do
        [ "$pid_dir/root" -ef "$dir" ] || continue
        pid=${pid_dir#/proc/}
        process_running "$pid" && read_start_time "$pid" && echo "$pid $REPLY"
    done
    return 0
}

# Prints the PIDs of the processes running in root $1.
root_pids() {
    local pid start
    while read -r pid start; do echo "$pid"; done < <(root_processes "$1")
}

# Stops every process running in root $1: SIGTERM, up to 10 s, then SIGKILL; each only while it
# still has the start time it was found with.
stop_root_processes() {
    local found deadline=$((SECONDS + 10))
    mapfile -t found < <(root_processes "$1")
    [ ${#found[@]} -gt 0 ] || return 0
    signal_seen TERM "${found[@]}"
    while mapfile -t found < <(root_processes "$1") && [ ${#found[@]} -gt 0 ] &&
        [ "$SECONDS" -lt "$deadline" ]; do
        sleep 0.1
    done
    [ ${#found[@]} -gt 0 ] || return 0
    echo "processes in $1 did not stop on SIGTERM; killing ${found[*]%% *}" >&2
    signal_seen KILL "${found[@]}"
    deadline=$((SECONDS + 5))
    while [ -n "$(root_processes "$1")" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
}

# Takes root $1 down: its processes, then its mounts (deepest first), then its files, never
# crossing into another file system.
remove_root() {
    [ -e "$1" ] || return 0
    stop_root_processes "$1"
    unmount_under "$1"
    if [ -n "$(mounts_under "$1")" ]; then
        echo "still mounted under $1; not removing it:" >&2
        mounts_under "$1" >&2
        return 1
    fi
    rm -rf --one-file-system "$1"
}

# ensure_binfmt ARCH: the kernel runs ARCH's programs through qemu-user-static, as a chroot of
# ARCH needs: binfmt_misc mounted, and qemu's entry for ARCH (from Debian's binfmt.d file, whose
# F flag opens the emulator now, so that it runs inside any root) registered. Registered
# entries stay, as a machine's boot would leave them.
ensure_binfmt() {
    local entry
    case "$1" in
    arm64) entry=qemu-aarch64 ;;
    armhf) entry=qemu-arm ;;
    *) echo "ensure_binfmt: no qemu entry known for $1" >&2; return 1 ;;
    esac
    local dir=/proc/sys/fs/binfmt_misc
    [ -e "$dir/register" ] || mount -t binfmt_misc binfmt_misc "$dir"
    [ -e "$dir/$entry" ] || cat "/usr/lib/binfmt.d/$entry.conf" >"$dir/register"
    grep -qx enabled "$dir/$entry" || { echo "binfmt_misc: $entry is not enabled" >&2; return 1; }
}

# cached_root ARCH MIRROR LOG: prints the path of a gzipped tarball of a bare bookworm minbase
# root of ARCH, made by debootstrap (emulated for a foreign ARCH) on the first call and kept in
# $STREAM_STATUS_ROOT_CACHE (/var/cache/stream-status-roots) for later runs; one older than a
# week is made anew. Unpacking it takes seconds where debootstrap under emulation takes a minute.
cached_root() {
    local arch=$1 mirror=$2 log=$3 cache=${STREAM_STATUS_ROOT_CACHE:-/var/cache/stream-status-roots}
    local tarball=$cache/bookworm-minbase-$arch.tgz
    if [ -z "$(find "$tarball" -mtime -7 2>/dev/null)" ]; then
        mkdir -p "$cache"
        local made
        made=$(mktemp -d /var/tmp/stream-status-root.XXXXXX)
        debootstrap --arch="$arch" --variant=minbase bookworm "$made/root" "$mirror" >>"$log" 2>&1 ||
            { tail -20 "$log" >&2; remove_root "$made"; return 1; }
        # A name of its own until whole: another run may be making or reading the same root.
        tar -C "$made/root" -czf "$tarball.$$" . && mv "$tarball.$$" "$tarball"
        remove_root "$made"
    fi
    echo "$tarball"
}

# adapt_emulated_root ROOT: a root whose programs the host runs through qemu-user differs from an
# ARM device in three ways, each mended here in the root (an ARM device needs none of it):
# - The kernel's /proc/PID/exe of every emulated process is the emulator, so an init script's
#   "start-stop-daemon --stop --exec PROGRAM" finds nothing (lighttpd's could not stop its
#   server, and the restart then failed on the port the old one held). start-stop-daemon is
#   diverted to a wrapper that matches a stop (or --status) by the process's name, which is
#   still PROGRAM's; starts are left alone.
# - /proc/PID/cmdline opens with the emulator's own arguments, and fcgiwrap's init script takes
#   its first word for the program's ("Restarting FastCGI wrapper: fcgiwrap failed!"). An apt
#   hook has that script skip the emulator's word once the package has put it there.
# - qemu-user translates no netfilter netlink ("Unable to initialize Netlink socket: Protocol
#   not supported"), so the root's own nft reaches no firewall and fail2ban's ban would ban
#   nobody. nft is diverted (before nftables is installed) to the host's, run natively by the
#   host's loader with its own libraries from /usr/local/lib/host-nft: the kernel is the host's
#   either way, and the ban in the root's network namespace is then real.
adapt_emulated_root() {
    local ssd=/usr/sbin/start-stop-daemon
    chroot "$1" dpkg-divert --local --rename --divert "$ssd.real" --add "$ssd" >/dev/null
    cat >"$1$ssd" <<'WRAPPER'
#!/bin/bash
# Under qemu-user /proc/PID/exe names the emulator: a stop matches the process by its name.
stopping=
for arg; do case "$arg" in --stop | -K | --status | -T) stopping=1 ;; esac; done
[ -n "$stopping" ] || exec /usr/sbin/start-stop-daemon.real "$@"
args=()
while [ $# -gt 0 ]; do
    case "$1" in
    --exec | -x) name=${2##*/}; args+=(--name "${name:0:15}"); shift 2 ;;
    --exec=*) name=${1##*/}; args+=(--name "${name:0:15}"); shift ;;
    *) args+=("$1"); shift ;;
    esac
done
exec /usr/sbin/start-stop-daemon.real "${args[@]}"
WRAPPER
    chmod 755 "$1$ssd"

    cat >"$1/usr/local/sbin/emulated-init-scripts" <<'HOOK'
#!/bin/sh
# Under qemu-user /proc/PID/cmdline opens with the emulator's path: fcgiwrap's init script skips it.
f=/etc/init.d/fcgiwrap
[ -f "$f" ] && ! grep -q qemu-binfmt "$f" &&
    sed -i "s%|head -n 1 |cut -d : -f 1%| grep -v '^/usr/libexec/qemu-binfmt/' |head -n 1 |cut -d : -f 1%" "$f"
exit 0
HOOK
    chmod 755 "$1/usr/local/sbin/emulated-init-scripts"
    echo 'DPkg::Post-Invoke { "/usr/local/sbin/emulated-init-scripts"; };' \
        >"$1/etc/apt/apt.conf.d/99emulated-init-scripts"

    local dir=/usr/local/lib/host-nft nft=/usr/sbin/nft library loader=
    mkdir -p "$1$dir"
    cp -L "$(command -v nft)" "$1$dir/nft"
    while read -r library; do
        cp -L "$library" "$1$dir/"
        case "$library" in */ld-linux*) loader=${library##*/} ;; esac
    done < <(ldd "$(command -v nft)" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
    [ -n "$loader" ] || { echo "adapt_emulated_root: no loader in ldd's list of nft" >&2; return 1; }
    chroot "$1" dpkg-divert --local --no-rename --divert "$nft.emulated" --add "$nft" >/dev/null
    printf '#!/bin/sh\nexec %s/%s --library-path %s %s/nft "$@"\n' "$dir" "$loader" "$dir" "$dir" >"$1$nft"
    chmod 755 "$1$nft"
}
