#!/usr/bin/env bash
# The whole test suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan (or $ASAN_BUILD_DIR, so that runs sharing a checkout need not share a build).
# Objects left to the process exit on purpose are named in tests/support/lsan.supp.
# Needs: llvm-14 (the symbolizer); its own build into build-asan/, then about 95 s.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"

ensure_packages "${build_packages[@]}" "${test_packages[@]}"
ensure_symbolizer
asan_dir=${ASAN_BUILD_DIR:-$top/build-asan}
cmake -S "$top" -B "$asan_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTREAM_STATUS_WERROR=ON \
    -DBUILD_TESTING=ON -DSTREAM_STATUS_SANITIZE=ON -DSTREAM_STATUS_TEST_TIMEOUT=300 >/dev/null
cmake --build "$asan_dir" -j "$(nproc)"

# The syslog shim is preloaded ahead of the sanitizer runtime, which then only needs to be told.
# Slow unwinding sees through jansson's frames, so the suppressions can match by function.
export ASAN_OPTIONS=verify_asan_link_order=0:fast_unwind_on_malloc=0:detect_leaks=1
export LSAN_OPTIONS=suppressions=$top/tests/support/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export STREAM_STATUS_TIMEOUT_SCALE=3
# Fewer damaged answers than the plain run, to stay within the per-test time limit.
export STREAM_STATUS_MALFORMED_RUNS=100
# Slow unwinding on every allocation makes 10,000 streams outlast GLib's call timeout.
export STREAM_STATUS_MANY_STREAMS=2000
say "unit and integration tests under ASan and UBSan"
ctest --test-dir "$asan_dir" --output-on-failure -j "$(nproc)" --timeout 300
