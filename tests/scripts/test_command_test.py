#!/usr/bin/env python3
"""The test command's steps as a user meets them: a failed step's summary names its failing tests
and says whether the machine or the program failed, a step that leaves a process running fails,
a failed step ends the run with its exit status, and a stage is found by its number or name.
Each runs bash with scripts/lib/steps.sh sourced, against logs and stage files written to a
temporary directory.

    test_command_test.py
"""
import os
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# As scripts/test starts; the logs and stages are the test's own.
PRELUDE = """set -euo pipefail
source "$1/scripts/lib/common.sh"
source "$top/scripts/lib/services.sh"
source "$top/scripts/lib/steps.sh"
log_dir=$2/logs
stage_dir=$2/stages
shift 2
"""


def steps(script, tmp, *args):
    """Runs the script in bash after the prelude, with $1... set to args."""
    return subprocess.run(["bash", "-c", PRELUDE + script, "steps", TOP, tmp, *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


# A ctest run with --output-on-failure in which one case failed and one timed out.
CTEST_LOG = """\
Internal ctest changing into directory: /work/main/build
Test project /work/main/build
    Start 12: BusFaults.AnswersInternalErrorAfterGLibsCallTimeoutWhenTheServiceNeverAnswers
    Start  3: Dispatch.RefusesAnUnknownMethod
 1/40 Test  #3: Dispatch.RefusesAnUnknownMethod ...................***Failed    0.01 sec
Running main() from unit_main.cpp
[ RUN      ] Dispatch.RefusesAnUnknownMethod
tests/front/dispatch_test.cpp:41: Failure
Expected equality of these values:
  r.status
    Which is: 200
  405
[  FAILED  ] Dispatch.RefusesAnUnknownMethod (0 ms)

    Start  4: Dispatch.AnswersGetAllStreams
 2/40 Test  #4: Dispatch.AnswersGetAllStreams .....................   Passed    0.01 sec
40/40 Test #12: BusFaults.AnswersInternalErrorAfterGLibsCallTimeoutWhenTheServiceNeverAnswers ...***Timeout  120.02 sec
Running main() from unit_main.cpp
[ RUN      ] BusFaults.AnswersInternalErrorAfterGLibsCallTimeoutWhenTheServiceNeverAnswers


95% tests passed, 2 tests failed out of 40

Label Time Summary:
slow    = 120.02 sec*proc (1 test)

Total Test time (real) = 121.40 sec

The following tests FAILED:
\t  3 - Dispatch.RefusesAnUnknownMethod (Failed)
\t 12 - BusFaults.AnswersInternalErrorAfterGLibsCallTimeoutWhenTheServiceNeverAnswers (Timeout)
Errors while running CTest
"""

# A stage whose checks failed, as tests/support/checks.py reports them.
CHECKS_LOG = """\
==> lighttpd on 127.0.0.1:41234, nginx on 127.0.0.1:38211
FAIL lighttpd /api/stream-status.cgi as www-data: status 500, wanted 200
FAIL nginx /metrics without a login: status 200, wanted 401
2 of 118 checks failed
"""

# A stage whose unittest cases failed.
UNITTEST_LOG = """\
test_add (passwd_test.Logins) ... ok
test_remove (passwd_test.Logins) ... FAIL

======================================================================
FAIL: test_remove (passwd_test.Logins)
----------------------------------------------------------------------
AssertionError: 'operator' unexpectedly found in 'operator:realm:...'

Ran 2 tests in 0.210s

FAILED (failures=1)
"""

# (step, log, the tests its summary must name)
FAILING_TESTS = [
    ("unit and integration tests", CTEST_LOG, [
        "3 - Dispatch.RefusesAnUnknownMethod (Failed)",
        "12 - BusFaults.AnswersInternalErrorAfterGLibsCallTimeoutWhenTheServiceNeverAnswers"
        " (Timeout)"]),
    ("stage 22-device-http.sh", CHECKS_LOG, [
        "FAIL lighttpd /api/stream-status.cgi as www-data: status 500, wanted 200",
        "FAIL nginx /metrics without a login: status 200, wanted 401"]),
    ("stage 23-login.sh", UNITTEST_LOG, ["FAIL: test_remove (passwd_test.Logins)"]),
]

ENVIRONMENT = "    cause: the environment, not the program: "
PROGRAM = "    cause: the program or its tests, not the machine: read the failing lines in the log"

def machine_mirror():
    """The Debian mirror this machine's apt uses, as the stages find it, and its host: a lost
    mirror's lines name the real one."""
    mirror = subprocess.run(
        ["bash", "-c", 'source "$0/scripts/lib/common.sh" && source "$0/scripts/lib/root.sh" '
         '&& apt_mirror', TOP], capture_output=True, text=True, check=True).stdout.strip()
    return mirror, urllib.parse.urlsplit(mirror).hostname


MIRROR, MIRROR_HOST = machine_mirror()

# (case, line of a 2000-line log the lines go before (None: none), the lines, the machine's
# fault the summary must quote, or None when it must blame the program)
CAUSES = [
    ("apt cannot find a package, on line 5", 5, ["E: Unable to locate package shellcheck"],
     "E: Unable to locate package shellcheck"),
    ("the libraries' own word, on line 1000", 1000,
     ["environment: apt-get update failed (is the mirror reachable?)"],
     "environment: apt-get update failed (is the mirror reachable?)"),
    ("an unreachable mirror, on the last line", 2000,
     [f"curl: (6) Could not resolve host: {MIRROR_HOST}"],
     f"curl: (6) Could not resolve host: {MIRROR_HOST}"),
    ("apt's lost mirror under its Err line, on line 5", 5,
     [f"Err:1 {MIRROR} bookworm InRelease",
      f"  Temporary failure resolving '{MIRROR_HOST}'"],
     f"  Temporary failure resolving '{MIRROR_HOST}'"),
    ("npm's registry unreachable, on line 5", 5, ["npm ERR! code EAI_AGAIN"],
     "npm ERR! code EAI_AGAIN"),
    ("no root, on line 5", 5, ["needs root: ip netns add stream-status-guide"],
     "needs root: ip netns add stream-status-guide"),
    ("no fault anywhere", None, [], None),
    ("a check that saw the server under test time out", 5,
     ["FAIL nginx /api/stream-status.cgi: [Errno 110] Connection timed out"], None),
    ("a test whose description has the words", 5,
     ["test_refused (login_test.Refusals)", "A user who needs root is refused ... FAIL"], None),
    ("the processes a step left, listed at the end", 2000,
     ["stage 27-guide.sh left processes running:", "  4242 bash -c echo needs root; sleep 300"],
     None),
]


def summary(tmp, name, text):
    """The failure summary of a step named `name` whose log is `text`."""
    log = os.path.join(tmp, "step.log")
    with open(log, "w") as f:
        f.write(text)
    return steps('report_failure "$1" 1 "$2"', tmp, name, log).stderr


def failing_tests(report):
    """The lines of the summary's list of failing tests."""
    lines = report.splitlines()
    if "    failing tests:" not in lines:
        return []
    start = lines.index("    failing tests:") + 1
    end = next(i for i in range(start, len(lines)) if not lines[i].startswith("      "))
    return [line.strip() for line in lines[start:end]]


class Summary(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="test-command.")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.tmp])

    def test_names_the_failing_tests(self):
        for name, log, wanted in FAILING_TESTS:
            with self.subTest(name):
                report = summary(self.tmp, name, log)
                named = failing_tests(report)
                for test in wanted:
                    self.assertEqual(named.count(test), 1, f"{test!r} once in:\n{report}")

    def test_tells_the_machine_from_the_program(self):
        filler = [f"[{i}/2000] Building CXX object src/CMakeFiles/stream_status.dir/f{i}.cpp.o"
                  for i in range(1, 2001)]
        for case, line, inserted, fault in CAUSES:
            with self.subTest(case):
                lines = list(filler)
                if line is not None:
                    lines[line - 1:line - 1] = inserted
                report = summary(self.tmp, "stage 27-guide.sh", "\n".join(lines) + "\n")
                causes = [l for l in report.splitlines() if l.startswith("    cause: ")]
                wanted = PROGRAM if fault is None else ENVIRONMENT + fault
                self.assertEqual(causes, [wanted], report)


def running_in_group(pid, group):
    """True while process `pid` runs (not a zombie) in process group `group`."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return fields[0] != "Z" and fields[2] == str(group)


class Steps(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="test-command.")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.tmp])

    def test_a_step_that_leaves_a_process_running_fails(self):
        pids = os.path.join(self.tmp, "pids")
        self.addCleanup(self.stop_leftover, pids)
        run = steps('run_step "leaves a sleeper" bash -c \'sleep 300 & echo "$$ $!" >"$0"\' "$1"\n'
                    'echo "after the step"', self.tmp, pids)
        with open(pids) as f:
            leader, sleeper = f.read().split()
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertNotIn("after the step", run.stdout)
        self.assertIn("leaves a sleeper left processes running:\n"
                      f"  {sleeper} sleep 300 \n", run.stderr)
        self.assertIn("==> FAILED: leaves a sleeper (exit status 1)", run.stderr)
        deadline = time.monotonic() + 5
        while running_in_group(sleeper, leader) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(running_in_group(sleeper, leader), "the leftover was not stopped")

    @staticmethod
    def stop_leftover(pids):
        """Kills the test's own leftover should the step have let it live: the process with its
        PID that is still in the step's group, and so the one the step started."""
        try:
            with open(pids) as f:
                leader, sleeper = f.read().split()
        except (FileNotFoundError, ValueError):
            return
        if running_in_group(sleeper, leader):
            os.kill(int(sleeper), signal.SIGKILL)

    def test_a_failed_step_ends_the_run_with_its_status(self):
        # (step's exit status, whether the run goes on after it)
        for status, goes_on in [(7, False), (1, False), (0, True)]:
            with self.subTest(status=status):
                run = steps('run_step "exits $1" bash -c \'echo working; exit "$0"\' "$1"\n'
                            'echo "after the step"', self.tmp, str(status))
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn("working", run.stdout)
                self.assertEqual("after the step" in run.stdout, goes_on, run.stdout)
                failed = f"==> FAILED: exits {status} (exit status {status})"
                self.assertEqual(failed in run.stderr, not goes_on, run.stderr)
                with open(os.path.join(self.tmp, "logs", f"exits-{status}.log")) as f:
                    self.assertEqual(f.read(), "working\n")


class Stages(unittest.TestCase):
    NEEDS = {"20-http": "lighttpd, nginx; 5 s", "22-device-http": "root; 40 s",
             "23-login": "root; 3 s"}

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="test-command.")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.tmp])
        self.stages = os.path.join(self.tmp, "stages")
        os.mkdir(self.stages)
        for name, needs in self.NEEDS.items():
            with open(os.path.join(self.stages, name + ".sh"), "w") as f:
                f.write(f"#!/usr/bin/env bash\n# Needs: {needs}\nexit 0\n")

    def test_a_stage_is_found_by_its_number_or_name(self):
        # (what is asked for, the stage it means, or None when it must be refused)
        for asked, meant in [("22", "22-device-http"), ("22-device-http", "22-device-http"),
                             ("22-device-http.sh", "22-device-http"), ("20", "20-http"),
                             ("2", None), ("device-http", None), ("99", None)]:
            with self.subTest(asked):
                run = steps('stage_file "$1"', self.tmp, asked)
                if meant is None:
                    self.assertEqual(run.returncode, 1)
                    self.assertEqual(run.stdout, "")
                    self.assertEqual(run.stderr, f"no stage {asked} in {self.stages}; "
                                     "scripts/test --list lists them\n")
                else:
                    self.assertEqual((run.returncode, run.stdout),
                                     (0, os.path.join(self.stages, meant + ".sh") + "\n"),
                                     run.stderr)

    def test_the_list_is_in_name_order_with_needs(self):
        run = steps("list_stages", self.tmp)
        self.assertEqual(run.stdout, "".join(f"{name:<16} {needs}\n"
                                             for name, needs in sorted(self.NEEDS.items())))


if __name__ == "__main__":
    unittest.main()
