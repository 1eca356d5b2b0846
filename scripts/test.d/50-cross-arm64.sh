#!/usr/bin/env bash
# The 64-bit ARM build: cross-compiled, every unit and integration test run under qemu, and the
# arm64 package run from a scratch root under qemu against the native bus and simulator.
# Needs: root; arm64 in dpkg, its cross toolchain and libraries, qemu; about 2 minutes.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/package.sh"
cross_stage arm64 'ARM aarch64' qemu-aarch64-static
