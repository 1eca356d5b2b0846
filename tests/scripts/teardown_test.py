#!/usr/bin/env python3
"""The scripts' teardown stops what they started and nothing else.

A started process that exits leaves its PID free, and on a busy machine the kernel hands it to
someone else within a minute. Each case runs in a PID namespace of its own, where the test picks
the next PID (ns_last_pid): the recorded process goes, an unrelated one is given its PID, and the
teardown must leave that one alone while still stopping what it started and still runs. The
stage helpers (services.sh) and the fleet's (fleet.sh, a process inside the fleet's hub
namespace, taken down first as scripts/fleet does) are both tried. Needs root (namespaces);
skipped otherwise. And a process found that ends just before its signal must not end the
teardown.

    teardown_test.py TOP BUILD_DIR
"""

import os
import subprocess
import sys
import unittest

TOP = BUILD_DIR = ""

# Sourced first in every case. give_pid_to PID [PREFIX...]: starts an unrelated process (not
# remembered) with exactly that PID, through PREFIX (setsid: leading a group of that number);
# sets other. It blocks every signal it can, so that any signal sent to it stays
# pending where the test can see it (kill() marks it before returning: no waiting, no race).
PRELUDE = r"""
set -euo pipefail
source "$TOP/scripts/lib/common.sh"
source "$TOP/scripts/lib/services.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }
give_pid_to() {
    local wanted=$1 deadline=$((SECONDS + 10))
    shift
    echo $((wanted - 1)) >/proc/sys/kernel/ns_last_pid
    "$@" python3 -c 'import signal, time
signal.pthread_sigmask(signal.SIG_BLOCK, set(signal.Signals) - {signal.SIGKILL, signal.SIGSTOP})
time.sleep(300)' &
    other=$!
    [ "$other" = "$wanted" ] || fail "could not give PID $wanted away (got $other)"
    until grep -q '^SigBlk:\s*0*[1-9a-f]' "/proc/$other/status"; do
        [ "$SECONDS" -lt "$deadline" ] || fail "PID $other did not block its signals"
        sleep 0.01
    done
}
# not_signalled PID: running, nothing pending for it.
not_signalled() {
    process_running "$1" || return 1
    ! grep -Eq '^(SigPnd|ShdPnd):\s*0*[1-9a-f]' "/proc/$1/status"
}
# exits_by_itself PID: the started process ends without the teardown (a server that died), after
# running a while as any does: a PID and a start time (in clock ticks) name one process, and here
# the kernel is made to reuse the PID at once, which it would not do within one tick.
exits_by_itself() {
    sleep 0.05
    kill -KILL "$1"
    local deadline=$((SECONDS + 5))
    while process_running "$1"; do
        [ "$SECONDS" -lt "$deadline" ] || fail "PID $1 did not exit"
        sleep 0.02
    done
    wait "$1" 2>/dev/null || true
}
"""

CASES = {
    "a started process": r"""
        sleep 300 &
        remember_started $!
        gone=$!
        exits_by_itself "$gone"
        give_pid_to "$gone"
    """,
    "a process group, started through setsid": r"""
        setsid sleep 300 &
        remember_started -$!
        gone=$!
        exits_by_itself "$gone"
        give_pid_to "$gone" setsid
    """,
    "a process started through a process substitution": r"""
        exec {fd}< <(exec sleep 300)
        remember_started $!
        gone=$!
        exits_by_itself "$gone"
        give_pid_to "$gone"
    """,
    "a process of the fleet, taken down with its namespace first": r"""
        source "$TOP/scripts/lib/device.sh"
        source "$TOP/scripts/lib/prometheus.sh"
        source "$TOP/scripts/lib/fleet.sh"
        work_dir=$(mktemp -d /tmp/stream-status-teardown.XXXXXX)
        fleet_hub_up "$work_dir/fleet"
        # Started as the fleet starts its servers: nsenter, which enters the hub and executes the
        # program under its own PID (a shell function in the background would be a subshell).
        nsenter --net="/proc/$hub_pid/ns/net" sleep 300 &
        remember_started $!
        gone=$!
        await_own_namespace "$gone"
        fleet_down
        process_running "$gone" && fail "fleet_down left a process of the hub running"
        wait "$gone" 2>/dev/null || true
        give_pid_to "$gone"
    """,
}

# After each case's set-up: one started process still runs, and must be stopped; the unrelated
# one must survive the teardown.
CHECK = r"""
sleep 301 &
remember_started $!
live=$!
stop_started
not_signalled "$other" || fail "the teardown signalled PID $other, which it never started"
process_running "$live" && fail "the teardown left PID $live, which it started, running"
kill -KILL "$other"
wait "$other" 2>/dev/null || true
echo "teardown left PID $other alone"
"""


def run_in_pid_namespace(script):
    env = dict(os.environ, TOP=TOP, BUILD_DIR=BUILD_DIR)
    return subprocess.run(
        ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "bash", "-c", script],
        env=env, capture_output=True, text=True, timeout=120, check=False)


@unittest.skipUnless(os.geteuid() == 0, "needs root for PID namespaces")
class TeardownLeavesReusedPidsAlone(unittest.TestCase):
    def test_each_kind_of_started_process(self):
        for name, setup in CASES.items():
            with self.subTest(name):
                result = run_in_pid_namespace(PRELUDE + setup + CHECK)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("teardown left PID", result.stdout)


# A process found in a scan that ends between the check of its start time and its signal: the
# teardown goes on (under set -e, a failed kill would end the script that tears down, silently).
# The check is made to end the process itself, so that the moment is not left to chance.
ENDS_BEFORE_ITS_SIGNAL = r"""
sleep 300 &
found=$!
read_start_time "$found"
since=$REPLY
same_process() { kill -KILL "$found"; wait "$found" 2>/dev/null || true; }
signal_seen TERM "$found $since"
echo "the teardown went on"
"""


class TeardownGoesOn(unittest.TestCase):
    def test_after_a_process_ended_before_its_signal(self):
        result = subprocess.run(["bash", "-c", PRELUDE + ENDS_BEFORE_ITS_SIGNAL],
                                env=dict(os.environ, TOP=TOP, BUILD_DIR=BUILD_DIR),
                                capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("the teardown went on", result.stdout)


if __name__ == "__main__":
    TOP, BUILD_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
