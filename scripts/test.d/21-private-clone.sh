#!/usr/bin/env bash
# The stages whose servers drop to www-data, from a clone that nobody but root can read, as a
# clone in root's home (mode 700) is: the checkout's files are copied into a directory of mode
# 700 and scripts/test runs there, one stage at a time, with its build inside it too. A file
# that lighttpd, nginx, fcgiwrap or the program must read as www-data and that the stage left in
# the checkout or the build fails them (500s and 429s from lighttpd, for one). The copy holds
# what `git ls-files` lists, tracked and new, as they are in the working tree: a clone of HEAD
# would hold only what is committed, so an edit could not be tried before its commit, and CI,
# on a clean clone of the submission, sees the same files either way. The inner runs' logs stay
# in $build_dir/private-clone-logs/; the private directory goes.
# Needs: root; git, what 22-device-http, 23-login, 26-metrics and 28-ban need; about 15 min.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/device.sh"
run_as_root_or_sudo "$@"

# 26-metrics is the one that runs lighttpd as www-data both as the demo and as the fleet's
# devices; 24-device-load (2.5 min more) adds no server of its own and is left out.
stages=(22-device-http 23-login 26-metrics 28-ban)
ensure_packages git util-linux

parent=/tmp
[ -d /root ] && parent=/root
private=$(mktemp -d "$parent/stream-status-private.XXXXXX")
logs=$build_dir/private-clone-logs
finish() {
    local status=$?
    rm -rf "$logs"
    mkdir -p "$logs"
    cp "$private"/build/test-logs/*.log "$logs/" 2>/dev/null || true
    rm -rf "$private"
    [ "$status" -eq 0 ] || echo "the inner runs' logs, the private directory gone: $logs" >&2
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM
chmod 700 "$private"
# Else the stages would pass whatever they leave in the checkout, and prove nothing.
if web_user_reads "$private" 2>/dev/null; then
    echo "$web_user can enter $private: no private directory to test from" >&2
    exit 1
fi

clone=$private/main
mkdir "$clone"
files=()
while IFS= read -r -d '' file; do
    # A tracked file deleted in the working tree is not in it.
    [ -e "$top/$file" ] || [ -L "$top/$file" ] && files+=("$file")
done < <(git -C "$top" ls-files -z --cached --others --exclude-standard)
[ ${#files[@]} -gt 0 ] || { echo "git lists no files in $top" >&2; exit 1; }
printf '%s\0' "${files[@]}" | tar -C "$top" --null -T - -cf - | tar -C "$clone" -xf -
say "${#files[@]} files of the checkout in $clone (mode $(stat -c %a "$private"));" \
    "the build in $private/build"

# The test command that runs this stage does not run again what passed here (its list, which
# the inner runs set for themselves).
passed_list=${STREAM_STATUS_PASSED_STAGES:-}
declare -A took
for stage in "${stages[@]}"; do
    started=$SECONDS
    # Its own steps (setsid) are checked by the inner test command; it passes a signal on.
    timeout --foreground 900 env -C "$clone" BUILD_DIR="$private/build" \
        bash scripts/test "$stage" ||
        { echo "$stage failed from the private clone" >&2; exit 1; }
    took[$stage]=$((SECONDS - started))
    [ -z "$passed_list" ] || echo "$stage" >>"$passed_list"
    say "$stage from the private clone: ${took[$stage]} s"
done
for stage in "${stages[@]}"; do
    echo "$stage: ${took[$stage]} s"
done
echo "the first includes the build into $private/build"
