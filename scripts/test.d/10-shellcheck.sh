#!/usr/bin/env bash
# Every shell file of the repository under shellcheck at warning level, sourced files followed
# (-x, relative to each script's own directory). A warning that is wrong for a file is turned off
# there, by a directive with its reason.
# Needs: shellcheck and git; a few seconds.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
ensure_packages shellcheck git

# The files git tracks that are shell: by name, or by their first line.
shell_files() {
    local file
    git -C "$top" ls-files -z | while IFS= read -r -d '' file; do
        case $file in
        *.sh) printf '%s\n' "$file" ;;
        *) head -n1 "$top/$file" 2>/dev/null | grep -Eq '^#!.*\b(ba|da)?sh\b' &&
            printf '%s\n' "$file" ;;
        esac
    done
}

mapfile -t files < <(shell_files)
[ ${#files[@]} -gt 0 ] || { echo "no shell files found under $top" >&2; exit 1; }
cd "$top"
shellcheck -x -P SCRIPTDIR -S warning "${files[@]}"
say "shellcheck: ${#files[@]} shell files clean at warning level"
