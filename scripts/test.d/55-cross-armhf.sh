#!/usr/bin/env bash
# The 32-bit ARM build, as the arm64 stage. Here the tests' uint32 cases (4294967295 reported
# as a positive integer) and Content-Length checks matter most: long and size_t are 32 bits.
# Needs: root; armhf in dpkg, its cross toolchain and libraries, qemu; about 1.5 minutes.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/package.sh"
cross_stage armhf 'ARM, EABI5' qemu-arm-static
