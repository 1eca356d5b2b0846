#!/usr/bin/env bash
# A fleet of ten simulated devices on three bridges and forty stand-in targets (scripts/fleet),
# scraped every 5 s with the alerts' waits shortened: every scrape succeeds, and a stopped
# streaming service on one device reaches the webhook receiver through Alertmanager. Bounded in time; leaves no namespace or process behind
# (scripts/fleet removes what it made, on failure too). And a fleet of two, signalled in its
# long waits as a supervisor would signal it (its PID only): it ends within seconds with the
# signal's status, leaving no process, namespace, cgroup or file of its own. Needs root.
# Needs: root; the device servers, prometheus, prometheus-alertmanager; netns; cgroup v2; 4 min.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$top/scripts/lib/services.sh"
[ "$(id -u)" -eq 0 ] || { echo "the fleet stage needs root (namespaces)" >&2; exit 1; }

scratch=$(mktemp -d /tmp/stream-status-fleet-stage.XXXXXX)
fleet_pid=
finish() {
    local status=$?
    set +e
    [ -z "$fleet_pid" ] || stop_fleet
    rm -rf "$scratch"
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The fleet started last, asked to stop with SIGTERM; if it is still there after 30 s, its
# process group (a job of ours alone) is killed, and what its teardown would have removed
# is removed here.
stop_fleet() {
    local deadline=$((SECONDS + 30)) cgroup
    kill -TERM "$fleet_pid" 2>/dev/null
    while process_running "$fleet_pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
    if process_running "$fleet_pid"; then
        echo "scripts/fleet did not stop on SIGTERM; killing its process group" >&2
        kill -KILL -- "-$fleet_pid" 2>/dev/null
    fi
    wait "$fleet_pid" 2>/dev/null
    fleet_pid=
    [ -z "${fleet_files:-}" ] || rm -rf "$fleet_files"
    for cgroup in "${fleet_cgroups:-/nonexistent}"/*/ "${fleet_cgroups:-/nonexistent}"; do
        [ -d "$cgroup" ] || continue
        [ ! -s "$cgroup/cgroup.procs" ] || echo 1 >"$cgroup/cgroup.kill"
        sleep 0.5
        rmdir "$cgroup"
    done
}

# Four devices a bridge, so that ten take three, and forty stand-ins beside them in the job.
devices=10 standins=40
table=$(timeout 600 "$top/scripts/fleet" --interval 5s --for 10s --evaluation 5s --measure 30 \
    --bridge-ports 4 --targets "$standins" "$devices")
echo "$table"
row=$(tail -n 1 <<<"$table")
IFS="|" read -r _ count standin_count _ success _ <<<"$row"
[ "$(echo "$count" | tr -d ' ')" = "$devices" ] && [ "$(echo "$standin_count" | tr -d ' ')" = "$standins" ] ||
    { echo "the fleet's row is not for $devices devices and $standins stand-ins" >&2; exit 1; }
[ "$(echo "$success" | tr -d ' ')" = "100.0%" ] ||
    { echo "not every scrape of the fleet succeeded: $success" >&2; exit 1; }

# SIGNAL|the line of its output it is sent after|--measure|the exit status it must end with
signal_runs=(
    "TERM|measuring for|600|143"
    "INT|waiting for its notification|5|130"
)
for run in "${signal_runs[@]}"; do
    IFS='|' read -r signal line measure want <<<"$run"
    log=$scratch/$signal.log
    # Started as a job (set -m): in a process group of its own, to tell what it leaves from the
    # rest of the machine. With SIGINT as a terminal's foreground command has it: a command
    # started with & without job control ignores it (this stage is one), and a shell cannot
    # trap a signal ignored when it started.
    set -m
    env --default-signal=INT "$top/scripts/fleet" --interval 5s --for 10s --evaluation 5s \
        --measure "$measure" 2 >/dev/null 2>"$log" </dev/null &
    fleet_pid=$! leader=$!
    set +m
    deadline=$((SECONDS + 300))
    until grep -q "$line" "$log"; do
        process_running "$fleet_pid" && [ "$SECONDS" -lt "$deadline" ] ||
            { echo "scripts/fleet never said \"$line\"; its output:" >&2; cat "$log" >&2; exit 1; }
        sleep 0.2
    done
    stat=$(<"/proc/$leader/stat")
    read -r -a fields <<<"${stat##*) }"
    [ "${fields[2]}" = "$leader" ] ||
        { echo "scripts/fleet does not lead a process group of its own" >&2; exit 1; }
    fleet_files=$(sed -n 's/.*(files: \(.*\); cgroups: \(.*\))$/\1/p' "$log")
    fleet_cgroups=$(sed -n 's/.*(files: \(.*\); cgroups: \(.*\))$/\2/p' "$log")
    [ -d "$fleet_files" ] && [ -d "$fleet_cgroups" ] ||
        { echo "scripts/fleet did not name its files and cgroups; its output:" >&2; cat "$log" >&2; exit 1; }
    # The network namespaces it made: those of its process group's members, but this one.
    declare -A namespaces=()
    while read -r pid _; do
        ns=$(readlink "/proc/$pid/ns/net") && [ "$ns" != "$(readlink /proc/self/ns/net)" ] &&
            namespaces[$ns]=1
    done < <(list_group "$leader")
    [ ${#namespaces[@]} -ge 3 ] ||
        { echo "a hub and two devices, yet ${#namespaces[@]} namespaces of the fleet's" >&2; exit 1; }

    kill -s "$signal" "$fleet_pid"
    sent=$SECONDS
    while process_running "$fleet_pid" && [ $((SECONDS - sent)) -lt 15 ]; do sleep 0.1; done
    if process_running "$fleet_pid"; then
        echo "scripts/fleet still runs 15 s after SIG$signal ($line); its output:" >&2
        cat "$log" >&2
        exit 1
    fi
    took=$((SECONDS - sent))
    status=0
    wait "$fleet_pid" || status=$?
    fleet_pid=
    [ "$status" = "$want" ] ||
        { echo "scripts/fleet ended with $status on SIG$signal, not $want; its output:" >&2; cat "$log" >&2; exit 1; }
    left=$(list_group "$leader")
    # Every process's namespace from one find: a readlink each takes long on a busy machine.
    while read -r pid_dir ns; do
        pid_dir=${pid_dir%/ns}
        mapfile -d '' -t argv 2>/dev/null <"$pid_dir/cmdline" || continue
        if [ -n "${namespaces[${ns:-none}]:-}" ] || [[ "${argv[*]}" == *"$fleet_files"* ]]; then
            left+=$'\n'"  ${pid_dir#/proc/} ${argv[*]}"
        fi
    done < <(find /proc/[0-9]*/ns -maxdepth 1 -name net -printf '%h %l\n' 2>/dev/null)
    [ -z "$left" ] || { echo "scripts/fleet left processes after SIG$signal:$left" >&2; exit 1; }
    [ ! -e "$fleet_files" ] || { echo "scripts/fleet left $fleet_files after SIG$signal" >&2; exit 1; }
    [ ! -e "$fleet_cgroups" ] || { echo "scripts/fleet left $fleet_cgroups after SIG$signal" >&2; exit 1; }
    unset namespaces
    echo "SIG$signal after \"$line\": scripts/fleet ended within $took s with $status, leaving nothing"
done
echo "fleet stage passed"
