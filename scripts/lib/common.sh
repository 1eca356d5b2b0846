# Shared by the scripts: where things are, installing missing Debian packages, building.
# shellcheck shell=bash

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${BUILD_DIR:-$top/build}

say() { printf '==> %s\n' "$*" >&2; }

# Installs the Debian packages that are not installed yet (as root, or through sudo).
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || {
            echo "missing packages: ${missing[*]}; run: sudo apt-get install ${missing[*]}" >&2
            return 1
        }
        sudo=(sudo)
    fi
    say "installing ${missing[*]}"
    # A fresh machine has no package lists yet; refresh them once per run.
    if [ -z "${_apt_updated:-}" ]; then
        "${sudo[@]}" apt-get update -qq && _apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

build_packages=(cmake make g++ pkg-config libjansson-dev libglib2.0-dev)
test_packages=(googletest libgtest-dev dbus-daemon)

# Configures and builds into $build_dir; extra arguments go to cmake.
build_program() {
    ensure_packages "${build_packages[@]}"
    cmake -S "$top" -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
    cmake --build "$build_dir" -j "$(nproc)"
}
