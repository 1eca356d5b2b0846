#!/usr/bin/env bash
# The integration cases once more, with the program under valgrind memcheck (and the metrics
# program's cases with it): no invalid access, and no definitely lost block but the request
# handle in tests/support/valgrind.supp. Then the allocation sweeps of a request (fault_tests)
# under memcheck, each failure run in a child whose leak report fails its run: a leak on a
# failure path shows only there.
# A debug build (build-valgrind) keeps every frame, so those suppressions match exactly.
# Needs: valgrind; its own debug build, then about 2 minutes.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"

ensure_packages "${build_packages[@]}" "${test_packages[@]}" valgrind
vg_build=$top/build-valgrind
cmake -S "$top" -B "$vg_build" -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON >/dev/null
cmake --build "$vg_build" -j "$(nproc)" --target integration_tests fault_tests metrics_tests

logs=$(mktemp -d /tmp/stream-status-valgrind.XXXXXX)
trap 'rm -rf "$logs"' EXIT
memcheck="$(command -v valgrind) --quiet --error-exitcode=99 --leak-check=full \
--show-leak-kinds=definite --errors-for-leak-kinds=definite --track-origins=yes \
--suppressions=$top/tests/support/valgrind.supp --log-file=$logs/%p.log"
export STREAM_STATUS_CGI_WRAPPER=$memcheck
export STREAM_STATUS_TIMEOUT_SCALE=6
export STREAM_STATUS_MALFORMED_RUNS=40
# GLib's slice allocator would hide blocks from memcheck.
export G_SLICE=always-malloc

say "integration cases under valgrind memcheck"
shards=$(nproc)
[ "$shards" -gt 8 ] && shards=8
pids=()
outputs=()
for ((i = 0; i < shards; i++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$vg_build/tests/integration_tests" \
        >"$logs/shard-$i.out" 2>&1 &
    pids+=($!)
    outputs+=("$logs/shard-$i.out")
done
# The sweeps beside them, one test each; nine streams take several minutes under memcheck, and
# the sanitizer stage sweeps them with LeakSanitizer.
sweeps=(GetAllStreams GetSupportedVersions)
for sweep in "${sweeps[@]}"; do
    # shellcheck disable=SC2086 # the command line is words
    $memcheck "$vg_build/tests/fault_tests" --gtest_filter="*Of${sweep}*" \
        >"$logs/sweep-$sweep.out" 2>&1 &
    pids+=($!)
    outputs+=("$logs/sweep-$sweep.out")
done
# The metrics program's cases but the label test (in process) and the 25 s wait.
"$vg_build/tests/metrics/metrics_tests" --gtest_filter='Scrape*:-*GLibsCallTimeout*' \
    >"$logs/metrics.out" 2>&1 &
pids+=($!) outputs+=("$logs/metrics.out")
failed=0
for i in "${!pids[@]}"; do
    if ! wait "${pids[i]}"; then
        failed=1
        cat "${outputs[i]}" >&2
    fi
done
runs=$(find "$logs" -name '[0-9]*.log' | wc -l)
# --quiet leaves a log empty unless memcheck found something.
reports=$(find "$logs" -name '[0-9]*.log' -size +0 | wc -l)
say "valgrind: $runs runs of the program and of the sweeps' children, $reports with a report"
if [ "$reports" -ne 0 ]; then
    find "$logs" -name '[0-9]*.log' -size +0 -exec cat {} + | head -200 >&2
    failed=1
fi
exit "$failed"
