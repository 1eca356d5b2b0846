#!/usr/bin/env bash
# The amd64 Debian packages: built from build/ with Debian's hardening flags, unpacked into a
# scratch root and run from there; and no package at all when its dependencies cannot be
# computed.
# Needs: root (a mount namespace); dpkg-dev, file, lintian; about 6 s after the build.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/package.sh"
source "$top/scripts/lib/device.sh"
run_as_root_or_sudo "$@"

# CPack finds the shared-library dependencies with dpkg-shlibdeps and file(1).
ensure_packages dpkg-dev file dbus-daemon lintian util-linux
build_program -DSTREAM_STATUS_HARDENING=ON >/dev/null
rm -f "$build_dir"/stream-status*.deb
check_cpack_refuses_without dpkg-shlibdeps file
(cd "$build_dir" && cpack -G DEB >/dev/null)
check_package "$build_dir"/stream-status_*_"$(dpkg --print-architecture)".deb
