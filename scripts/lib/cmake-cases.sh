# How the build directory is configured, as a packager configures it: which switch builds what,
# any processor configures, and an install under another prefix names its own paths. Sourced by
# scripts/test.d/45-package.sh after common.sh.
# shellcheck shell=bash
# A library: its variables are set and read by the scripts that source it, which shellcheck
# cannot see from this file alone.
# shellcheck disable=SC2034,SC2154

# One row per case: its name; the cmake arguments; what must follow, as words: +TARGET (a target
# that must exist), -TARGET (one that must not), arch=NAME (the package's Debian architecture),
# refused:TEXT (the configure must fail and say TEXT, a word without spaces: cmake wraps its
# messages), cpack-refused:TEXT (cpack must, before installing anything).
configure_cases=(
    "BUILD_TESTING left unset builds the tests where GoogleTest is found|-|+intake_tests +request_fuzz +stream-simulator -bench-run"
    "BUILD_TESTING left unset without GoogleTest builds the program and the simulator|-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON|+stream-status.cgi +stream-simulator -intake_tests -request_fuzz"
    "BUILD_TESTING=ON without GoogleTest stops the configure naming the package|-DBUILD_TESTING=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON|refused:libgtest-dev"
    "BUILD_TESTING=OFF leaves out the tests, the fuzz targets and the simulator|-DBUILD_TESTING=OFF|+stream-status.cgi +stream-metrics.cgi -intake_tests -request_fuzz -value_fuzz -stream-simulator"
    "The old STREAM_STATUS_TESTS=OFF still means BUILD_TESTING=OFF|-DSTREAM_STATUS_TESTS=OFF|+stream-status.cgi -intake_tests -stream-simulator"
    "STREAM_STATUS_SIMULATOR=ON keeps the simulator without the tests|-DBUILD_TESTING=OFF -DSTREAM_STATUS_SIMULATOR=ON|+stream-simulator -intake_tests"
    "The benchmark is built only when asked for|-DBUILD_TESTING=OFF -DSTREAM_STATUS_BENCH=ON|+bench-run +bench-stages +stream-simulator -intake_tests"
    "A riscv64 build configures, for Debian's riscv64|-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=riscv64 -DBUILD_TESTING=OFF|+stream-status.cgi arch=riscv64"
    "A processor Debian has no name for configures, and only cpack asks for the name|-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=or1k -DBUILD_TESTING=OFF|+stream-status.cgi cpack-refused:-DSTREAM_STATUS_DEB_ARCH=NAME"
)

# check_configure_cases: every row of configure_cases, each in a build directory of its own.
check_configure_cases() {
    local work row name arguments expected dir status failed=0 word
    work=$(mktemp -d /tmp/stream-status-configure.XXXXXX)
    for row in "${configure_cases[@]}"; do
        IFS='|' read -r name arguments expected <<<"$row"
        dir=$work/case
        rm -rf "$dir"
        local args=()
        [ "$arguments" = - ] || read -r -a args <<<"$arguments"
        status=0
        cmake -S "$top" -B "$dir" "${args[@]}" >"$work/configure.log" 2>&1 || status=$?
        for word in $expected; do
            configure_expectation "$word" || { echo "  in the case: $name" >&2; failed=1; }
        done
        [ "$failed" -eq 0 ] || { cat "$work/configure.log" >&2; break; }
        say "configure: $name"
    done
    rm -rf "$work"
    [ "$failed" -eq 0 ] && say "configure: ${#configure_cases[@]} cases as expected"
    return "$failed"
}

# configure_expectation WORD: one word of a row, against $dir, $status and $work/configure.log.
configure_expectation() {
    local word=$1 targets=$dir/CMakeFiles/TargetDirectories.txt
    case "$word" in
    refused:*)
        [ "$status" -ne 0 ] && grep -qF -- "${word#refused:}" "$work/configure.log" ||
            { echo "configure exited $status and did not say \"${word#refused:}\"" >&2; return 1; }
        return 0 ;;
    esac
    [ "$status" -eq 0 ] || { echo "configure failed (exit status $status)" >&2; return 1; }
    case "$word" in
    +*) grep -q "/${word#+}\.dir\$" "$targets" || { echo "no target ${word#+}" >&2; return 1; } ;;
    -*) ! grep -q "/${word#-}\.dir\$" "$targets" || { echo "an unwanted target ${word#-}" >&2; return 1; } ;;
    arch=*)
        grep -qF "set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE \"${word#arch=}\")" "$dir/CPackConfig.cmake" ||
            { echo "the package's architecture is not ${word#arch=}" >&2; return 1; } ;;
    cpack-refused:*)
        local cpack_status=0
        (cd "$dir" && cpack -G DEB) >"$work/cpack.log" 2>&1 || cpack_status=$?
        if [ "$cpack_status" -eq 0 ] || compgen -G "$dir/*.deb" >/dev/null ||
            ! grep -qF -- "${word#cpack-refused:}" "$work/cpack.log"; then
            echo "cpack exited $cpack_status and did not say \"${word#cpack-refused:}\":" >&2
            cat "$work/cpack.log" >&2
            return 1
        fi ;;
    *) echo "unknown expectation $word" >&2; return 1 ;;
    esac
}

# check_prefix_install BUILD-DIR PREFIX: the built tree installed under PREFIX (into a scratch
# DESTDIR) puts the lighttpd snippet where lighttpd reads it, naming the program, the realm
# command, the page and the shared files under PREFIX, each of them installed there (the
# device's own files in /etc, /run and /var stay where they are).
check_prefix_install() {
    local build=$1 prefix=$2 dest snippet path
    dest=$(mktemp -d /tmp/stream-status-install.XXXXXX)
    DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >/dev/null
    snippet=$dest/etc/lighttpd/conf-available/50-stream-status.conf
    [ -f "$snippet" ] || { echo "no snippet in /etc/lighttpd/conf-available" >&2; rm -rf "$dest"; return 1; }
    local named=()
    # Each quoted absolute path, but for the tails joined to a variable (var + "/file").
    mapfile -t named < <(perl -ne 'print "$1\n" while /(?<!\+ )"(\/[^" ]+)/g' "$snippet" |
        grep -vE '^/(etc|run|var)/')
    [ ${#named[@]} -ge 4 ] || { echo "the snippet names ${#named[@]} installed paths" >&2; rm -rf "$dest"; return 1; }
    for path in "${named[@]}"; do
        [[ "$path" == "$prefix"/* ]] && [ -e "$dest$path" ] || {
            echo "the snippet of a $prefix install names $path, not an installed file under $prefix" >&2
            rm -rf "$dest"
            return 1
        }
    done
    rm -rf "$dest"
    say "a --prefix $prefix install: the lighttpd snippet names ${named[*]}"
}
