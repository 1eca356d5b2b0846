#!/usr/bin/env bash
# Every C and C++ file git tracks as .clang-format lays it out (clang-format --dry-run, any
# difference an error), then under clang-tidy with .clang-tidy's checks and every warning an
# error: the files a configure of the tree with the tests and the benchmark compiles (its
# compile_commands.json, nothing generated), and the few the stages compile themselves with cc.
# A check that is wrong for this code is turned off in .clang-tidy with its reason.
# Needs: clang-format, clang-tidy and the build's packages; about 35 s, in parallel.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
ensure_packages clang-format clang-tidy git python3 "${build_packages[@]}" googletest libgtest-dev

cd "$top"
mapfile -t sources < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
[ ${#sources[@]} -gt 0 ] || { echo "no C or C++ files found under $top" >&2; exit 1; }
clang-format --dry-run -Werror "${sources[@]}"
say "clang-format: ${#sources[@]} files as .clang-format lays them out"

# A tree of its own, configured only: compile_commands.json is all clang-tidy reads, and the
# options that add sources (the tests, the benchmark) stay out of the build's own cache.
tidy_dir=$build_dir/clang-tidy
cmake -S "$top" -B "$tidy_dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=ON \
    -DSTREAM_STATUS_BENCH=ON >/dev/null

# The tracked sources the configure compiles, and those it does not (the stages' own cc).
in_database=()
by_hand=()
while IFS=$'\t' read -r where file; do
    case $where in
    db) in_database+=("$file") ;;
    cc) by_hand+=("$file") ;;
    esac
done < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' | python3 -c '
import json, os, sys
top, database = sys.argv[1], sys.argv[2]
compiled = {os.path.realpath(os.path.join(e["directory"], e["file"]))
            for e in json.load(open(database))}
for name in sys.stdin.read().split("\0"):
    if name:
        where = "db" if os.path.realpath(os.path.join(top, name)) in compiled else "cc"
        print(where + "\t" + name)
' "$top" "$tidy_dir/compile_commands.json")
[ ${#in_database[@]} -gt 0 ] || { echo "no tracked source in $tidy_dir/compile_commands.json" >&2; exit 1; }

# One clang-tidy a file, as many at once as there are processors. Each file's findings are
# printed together once it is done; the count of warnings it hid (other people's headers) is not.
# shellcheck disable=SC2016 # expanded by the inner bash
tidy_file='out=$(clang-tidy --quiet --warnings-as-errors="*" "$@" 2>&1) && exit 0
printf "%s\n" "$out" | grep -v -E "^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$" >&2
exit 1'
failed=0
printf '%s\0' "${in_database[@]}" |
    xargs -0 -r -n 1 -P "$(nproc)" bash -c "$tidy_file" tidy -p "$tidy_dir" || failed=1
if [ ${#by_hand[@]} -gt 0 ]; then
    printf '%s\0' "${by_hand[@]}" |
        xargs -0 -r -I{} -P "$(nproc)" bash -c "$tidy_file" tidy {} -- -Wall -Wextra || failed=1
fi
if [ "$failed" -ne 0 ]; then
    echo "FAIL clang-tidy: the findings above, with the file and line of each" >&2
    exit 1
fi
say "clang-tidy: $((${#in_database[@]} + ${#by_hand[@]})) files clean, warnings as errors"
