# The steps of scripts/test: the stage files and the names that mean them, running a step as a
# process group of its own with a log of its own, and the summary of a failed step (its failing
# tests, its log, and whether the machine or the program failed). Sourced after common.sh and
# services.sh (group_running, list_group); the tests of tests/scripts/ source it too, and point
# stage_dir and log_dir elsewhere.
# shellcheck shell=bash
# A library: its variables are set and read by the scripts that source it, which shellcheck
# cannot see from this file alone.
# shellcheck disable=SC2034,SC2154

stage_dir=$top/scripts/test.d
log_dir=$build_dir/test-logs

# The stage files in name order.
all_stages() {
    local stage
    for stage in "$stage_dir"/*.sh; do
        [ -e "$stage" ] && printf '%s\n' "$stage"
    done
}

# The stage file a name on the command line means: its number, its name, or its file name.
stage_file() {
    local name=${1%.sh} stage base
    while read -r stage; do
        base=$(basename "$stage" .sh)
        if [ "$base" = "$name" ] || [ "${base%%-*}" = "$name" ]; then
            printf '%s\n' "$stage"
            return 0
        fi
    done < <(all_stages)
    echo "no stage $1 in ${stage_dir#"$top"/}; scripts/test --list lists them" >&2
    return 1
}

list_stages() {
    local stage needs
    while read -r stage; do
        needs=$(sed -n 's/^# Needs: //p' "$stage" | head -n 1)
        printf '%-16s %s\n' "$(basename "$stage" .sh)" "${needs:-(no "# Needs:" line in the file)}"
    done < <(all_stages)
}

# Lines that report on tests and processes rather than come from them: ctest's progress and
# summary lines, GoogleTest's bracketed lines, unittest's verdicts and the stages' "ok" and
# "FAIL" lines, and say's "==>" lines. They carry test names, check descriptions and what a
# check saw of the program (a server under test that timed out), which may hold a machine
# fault's words ("needs root", "Connection timed out") when the machine is fine.
verdict_lines='^==> |^ *([0-9]+/[0-9]+ +)?Test +#[0-9]+: |^ *Start +[0-9]+: |^\s+[0-9]+ - |^\[[ A-Z=-]{10}\] |^(FAIL|ERROR): |^FAIL |^ok   | \.\.\. (ok|FAIL|ERROR|skipped.*|expected failure|unexpected success)$'

# Lines of a step's log that say the machine, not the program, failed: an install that did not
# happen, a mirror or registry that could not be reached, missing rights. The whole log is read:
# a step may go on for thousands of lines after one (a stage that carries on past a failed
# download, ctest's other cases after the one that could not reach the network). What would make
# that unsound is the harness's own text, so the verdict lines above are left out, and so is the
# list of processes a step left running (their command lines), which run_step adds to the log.
environment_fault() {
    awk '/ left processes running:$/ { listing = 1; next }
         listing && /^  [0-9]+ / { next }
         { listing = 0; print }' "$1" |
        grep -v -E -e "$verdict_lines" |
        grep -E -m 1 \
        -e '^environment: ' \
        -e '^E: (Unable to locate package|Package .* has no installation candidate|Failed to fetch|Unable to fetch|Could not get lock|Sub-process .* returned an error|Failed getting release file)' \
        -e '(Temporary failure resolving|Temporary failure in name resolution|Could not resolve host|Could not connect to|Connection timed out|Network is unreachable)' \
        -e 'npm ERR! code (ENOTFOUND|ECONNREFUSED|ECONNRESET|ETIMEDOUT|EAI_AGAIN|CERT_)' \
        -e '(needs root|missing packages: |No space left on device)' || true
}

# The tests a step's log names as failed: ctest's list, GoogleTest's, unittest's and the
# stages' own "FAIL" lines; empty when the log names none. Every entry of ctest's list after its
# heading is a failure whatever its status (Failed, Timeout, SEGFAULT, INTERRUPT, Not Run...), and
# only there is a line of that form taken for one, not in a test's own output.
failed_tests() {
    {
        awk '/^The following tests FAILED:$/ { list = 1; next }
             list && /^[ \t]+[0-9]+ - / { sub(/^[ \t]+/, ""); print; next }
             { list = 0 }' "$1"
        grep -E -e '^\[  FAILED  \] [^ ]+\.[^ ]+' -e '^(FAIL|ERROR): ' -e '^FAIL ' "$1" |
            grep -v -E '^\[  FAILED  \] [0-9]+ tests?, listed below'
    } | sort -u | head -n 10 || true
}

# The last lines of the output, so that whoever reads only the end knows what to do next.
report_failure() {
    local name=$1 status=$2 log=$3 env tests
    env=$(environment_fault "$log")
    tests=$(failed_tests "$log")
    {
        echo
        echo "==> FAILED: $name (exit status $status)"
        if [ -n "$tests" ]; then
            echo "    failing tests:"
            sed 's/^/      /' <<<"$tests"
        else
            echo "    the log's last lines:"
            grep -v '^\s*$' "$log" | tail -n 5 | sed 's/^/      /'
        fi
        if [ -n "$env" ]; then
            echo "    cause: the environment, not the program: $env"
            echo "           (a missing package or an unreachable mirror: fix the machine and run it again)"
        else
            echo "    cause: the program or its tests, not the machine: read the failing lines in the log"
        fi
        echo "    log: $log"
    } >&2
}

# run_step NAME COMMAND...: runs the command as the leader of a new process group (setsid, so
# its PID is the group's), its output both shown and kept in a log, then checks that nothing of
# that group outlived it. A failed step ends the run with its exit status.
run_step() {
    local name=$1 pid status=0 log follower
    shift
    log=$log_dir/$(tr -c 'a-zA-Z0-9.\n-' '-' <<<"$name").log
    say "$name"
    mkdir -p "$log_dir"
    : >"$log"
    setsid "$@" >"$log" 2>&1 &
    pid=$!
    # Shows the log as it grows; it ends by itself once the step's leader has exited.
    tail -n +1 -f --pid="$pid" "$log" &
    follower=$!
    trap 'kill -INT -- -'"$pid"' 2>/dev/null' INT TERM
    wait "$pid" || status=$?
    trap - INT TERM
    wait "$follower" || true
    if group_running "$pid"; then
        { echo "$name left processes running:"; list_group "$pid"; } | tee -a "$log" >&2
        kill -KILL -- "-$pid" 2>/dev/null || true
        [ "$status" -ne 0 ] || status=1
    fi
    [ "$status" -eq 0 ] || { report_failure "$name" "$status" "$log"; exit "$status"; }
}

# A function of common.sh as a step of its own, so that its failure is reported as any other.
run_function_step() {
    local name=$1
    shift
    # shellcheck disable=SC2016 # $0 and $@ are the inner shell's
    run_step "$name" bash -c 'source "$0" && "$@"' "$top/scripts/lib/common.sh" "$@"
}
