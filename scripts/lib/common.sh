# Shared by the scripts: where things are, installing missing Debian packages, building.
# shellcheck shell=bash
# A library: its variables are set and read by the scripts that source it, which shellcheck
# cannot see from this file alone.
# shellcheck disable=SC2034,SC2154

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${BUILD_DIR:-$top/build}

say() { printf '==> %s\n' "$*" >&2; }

# Several scripts may install at once; one lock keeps their apt and dpkg runs from colliding.
# It is taken on apt's own lists directory, there on every Debian machine, so that no lock file
# is left behind (flock locks a directory as well as a file).
apt_lock=/var/lib/apt/lists

# Installs the Debian packages that are not installed yet (as root, or through sudo).
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    apt_install "${missing[@]}"
}

# Runs a command as root (directly, or through sudo).
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        echo "needs root: $*" >&2
        return 1
    fi
}

# Installs (or upgrades) exactly the named packages.
apt_install() {
    if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
        echo "missing packages: $*; run: sudo apt-get install $*" >&2
        return 1
    fi
    say "installing $*"
    # A fresh machine has no package lists yet; refresh them once per run.
    if [ -z "${_apt_updated:-}" ]; then
        as_root flock "$apt_lock" apt-get update -qq ||
            { environment_failed "apt-get update failed (is the mirror reachable?)"; return 1; }
        _apt_updated=1
    fi
    # debconf warns that it delays configuring without apt-utils, which changes nothing here.
    as_root env DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes flock "$apt_lock" \
        apt-get install -y -qq --no-install-recommends "$@" >/dev/null ||
        { environment_failed "apt-get could not install $*"; return 1; }
}

# Says that the machine, not the program, failed, in the words scripts/test looks for.
environment_failed() {
    echo "environment: $*" >&2
}

# Lets dpkg install packages of a foreign architecture (multiarch), refreshing the lists once.
ensure_architecture() {
    [ "$(dpkg --print-architecture)" = "$1" ] && return 0
    dpkg --print-foreign-architectures | grep -qx "$1" && return 0
    say "adding the $1 architecture"
    as_root flock "$apt_lock" dpkg --add-architecture "$1"
    as_root flock "$apt_lock" apt-get update -qq ||
        { environment_failed "apt-get update for $1 failed (is the mirror reachable?)"; return 1; }
    _apt_updated=1
}

# Installs LLVM's symbolizer and points every sanitizer at it. Without it, clang's runtime prints
# bare addresses, and the leak suppressions, which match function names, silently stop matching:
# a leak check must not depend on whatever else happens to be installed.
ensure_symbolizer() {
    local version=${LLVM_VERSION:-14}
    ensure_packages "llvm-$version"
    local symbolizer=/usr/lib/llvm-$version/bin/llvm-symbolizer
    [ -x "$symbolizer" ] || { echo "no $symbolizer after installing llvm-$version" >&2; return 1; }
    export ASAN_SYMBOLIZER_PATH=$symbolizer LSAN_SYMBOLIZER_PATH=$symbolizer \
        UBSAN_SYMBOLIZER_PATH=$symbolizer
}

# dpkg-dev gives every build Debian's hardening flags (dpkg-buildflags, cmake/hardening.cmake):
# without it the configure warns, and a package of the build is refused.
build_packages=(cmake make g++ pkg-config libjansson-dev libglib2.0-dev dpkg-dev)
test_packages=(googletest libgtest-dev dbus-daemon python3 python3-yaml iproute2 openssl)

# Configures and builds into $build_dir; extra arguments go to cmake. $build_targets, when set,
# limits what is built (the demo needs only the program and the simulator).
build_program() {
    ensure_packages "${build_packages[@]}"
    cmake -S "$top" -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
    local targets=()
    [ -n "${build_targets:-}" ] && read -ra targets <<<"--target $build_targets"
    cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
}
