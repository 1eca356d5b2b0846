#!/usr/bin/env bash
# The amd64 Debian package: built from build/, unpacked into a scratch root and run from there.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/package.sh"

# CPack finds the shared-library dependencies with dpkg-shlibdeps and file(1).
ensure_packages dpkg-dev file dbus-daemon lintian
build_program >/dev/null
rm -f "$build_dir"/stream-status_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
check_package "$build_dir"/stream-status_*_"$(dpkg --print-architecture)".deb
