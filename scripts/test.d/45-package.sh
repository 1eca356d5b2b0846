#!/usr/bin/env bash
# The amd64 Debian packages: how a packager configures the tree, then the packages built from
# build/ with Debian's hardening flags, unpacked into a scratch root and run from there, and
# installed, removed and purged by piuparts; and no package at all when its dependencies cannot
# be computed.
# Needs: root; dpkg-dev, file, lintian, piuparts, the apt mirror; about 90 s after the build.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/package.sh"
source "$top/scripts/lib/device.sh"
source "$top/scripts/lib/cmake-cases.sh"
source "$top/scripts/lib/root.sh"
run_as_root_or_sudo "$@"

# CPack finds the shared-library dependencies with dpkg-shlibdeps and file(1).
ensure_packages dpkg-dev file dbus-daemon lintian util-linux
check_configure_cases
build_program -DSTREAM_STATUS_HARDENING=ON >/dev/null
check_prefix_install "$build_dir" /usr/local
rm -f "$build_dir"/stream-status*.deb
check_cpack_refuses_without dpkg-shlibdeps file
(cd "$build_dir" && cpack -G DEB >/dev/null)
arch=$(dpkg --print-architecture)
check_package "$build_dir"/stream-status_*_"$arch".deb
check_piuparts "$build_dir"/stream-status_*_"$arch".deb "$build_dir"/stream-status-simulator_*_"$arch".deb
