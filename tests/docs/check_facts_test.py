#!/usr/bin/env python3
"""The fact check is red for each kind of drift: a document edited alone, and a source that
changed without its documents.

    check_facts_test.py SOURCE_DIR PROGRAM_TABLES PROGRAM_FACTS

Each case edits a copy of the tree (the documents and sources as they are, so an edit that no
longer applies fails) and expects the check to name the edited file and line and the right value.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_facts.py")

# (name, file, old text, new text, the file:line named as a pattern ("" for the edit's own
# line), what it says)
DOCUMENT_EDITS = [
    ("faults.md with a log line misspelt", "docs/faults.md",
     "| `failed to get d-bus connection` |", "| `failed to get dbus connection` |", "",
     "the closest it writes is `failed to get d-bus connection`"),
    ("faults.md with a placeholder line misspelt", "docs/faults.md",
     "`VALUE is not a valid value for KEY`", "`VALUE is not valid for KEY`", "",
     "is not a valid value for %s`"),
    ("deploy.md's troubleshooting with a log line misspelt", "docs/deploy.md",
     "syslog `failed to get om client: 'Timeout was reached'`",
     "syslog `failed to get the om client: 'Timeout was reached'`", "",
     "`failed to get om client: '%s'`"),
    ("api.md with a method's exit status changed", "docs/api.md",
     "| `getSupportedVersions` | 1 |", "| `getSupportedVersions` | 0 |", "",
     "for `getSupportedVersions`; the program exits with 1"),
    ("api.md with the other requests' exit status changed", "docs/api.md",
     "answered with another error | 1 |", "answered with another error | 0 |", "",
     "for any other request; the program exits with 1"),
    ("api.md with the call timeout changed", "docs/api.md",
     "D-Bus call timeout, 25 s", "D-Bus call timeout, 30 s", "", "is 25 s"),
    ("monitoring.md with a metric misspelt", "docs/monitoring.md",
     "| `stream_status_rejected_streams` |", "| `stream_status_rejected_stream` |", "",
     "(it writes `stream_status_rejected_streams`)"),
    ("monitoring.md with a label missing", "docs/monitoring.md",
     "`stream_status_streams{direction,media,state}`", "`stream_status_streams{direction,state}`",
     "", "writes {direction,media,state}"),
    ("monitoring.md without a metric's row", "docs/monitoring.md",
     "| `stream_status_collect_seconds` | How long asking the service and converting its streams "
     "took. |\n", "", r"docs/monitoring\.md:\d+",
     "no row for `stream_status_collect_seconds`"),
    ("README with a key of the example misspelt", "README.md",
     '"destination_port": 5006', '"destination_prt": 5006', "", "`destination_port`"),
    ("README with a value of the example changed", "README.md",
     '"id": 2,', '"id": 3,', "", "the demo's answer 2"),
    ("building.md with a default changed", "docs/building.md",
     "| `STREAM_STATUS_BENCH` | OFF |", "| `STREAM_STATUS_BENCH` | ON |", "",
     "the build's is OFF"),
    ("building.md with a switch misspelt", "docs/building.md",
     "| `STREAM_STATUS_HARDENING` |", "| `STREAM_STATUS_HARDENED` |", "",
     "(it has `STREAM_STATUS_HARDENING`)"),
    ("building.md with a cache default changed", "docs/building.md",
     "`stream-status@example.org` |", "`status@example.org` |", "",
     "`stream-status@example.org`"),
    ("testing.md with a stage misspelt", "docs/testing.md",
     "## 23-login:", "## 23-logon:", "", "(it has `23-login`)"),
    ("testing.md with a stage misspelt in prose", "docs/testing.md",
     "24-device-load starts", "24-device-loads starts", "", "(it has `24-device-load`)"),
    ("HACKING.md with a stage script misspelt", "HACKING.md",
     "bash scripts/test.d/20-http.sh", "bash scripts/test.d/20-htp.sh", "",
     "names `scripts/test.d/20-htp.sh`, which is not in the tree"),
    ("HACKING.md with a test program misspelt", "HACKING.md",
     "build/tests/front_tests --gtest_filter", "build/tests/frontend_tests --gtest_filter", "",
     "(it builds `front_tests`)"),
    ("HACKING.md with a script misspelt", "HACKING.md",
     "sudo scripts/fresh-root  ", "sudo scripts/fresh_root  ", "",
     "names `scripts/fresh_root`"),
    ("status-page.md with the poll interval changed", "docs/status-page.md",
     "every 2 seconds", "every 5 seconds", "", "web/status.js polls every 2 s"),
    ("serving.md with the poll interval changed", "docs/serving.md",
     "polling every 2 s", "polling every 3 s", "", "web/status.js polls every 2 s"),
    ("faults.md with the call timeout changed", "docs/faults.md",
     "error 1100 after 25.0 s", "error 1100 after 20.0 s", "", "is 25 s"),
    ("monitoring.md with the call timeout changed", "docs/monitoring.md",
     "hangs: up to 25 s", "hangs: up to 20 s", "", "is 25 s"),
    ("deploy.md with the call timeout changed", "docs/deploy.md",
     "| error 1100 after 25 s", "| error 1100 after 30 s", "", "is 25 s"),
    ("README with the slow cases' timeout changed", "README.md",
     "the two 25 s timeout cases", "the two 20 s timeout cases", "", "is 25 s"),
    ("faults.md with a fault's exit changed", "docs/faults.md",
     "| 500, error 1100 | 0 | `failed to get d-bus connection` |",
     "| 500, error 1100 | 1 | `failed to get d-bus connection` |", "",
     "getAllStreams exits with 0"),
    ("faults.md with the fuzzed row's exits narrowed", "docs/faults.md",
     "for a malformed or unmet `CONTENT_LENGTH` | 0 or 1 |",
     "for a malformed or unmet `CONTENT_LENGTH` | 0 |", "", "any method exits with 0 or 1"),
    ("monitoring.md with the 405's Allow changed", "docs/monitoring.md",
     "405 with `Allow: GET, HEAD`", "405 with `Allow: GET`", "",
     "the metrics program sends `Allow: GET, HEAD`"),
    ("monitoring.md with the scrape's status changed", "docs/monitoring.md",
     "| `GET` | 200, `Content-Type", "| `GET` | 204, `Content-Type", "",
     "the metrics program answers 200"),
    ("monitoring.md with the other methods' exit status changed", "docs/monitoring.md",
     "one-line text body; exit status 1", "one-line text body; exit status 0", "",
     "the metrics program exits with 1"),
    ("HACKING.md with a ctest pattern that selects nothing", "HACKING.md",
     "-R DocumentsAgree", "-R DocumentAgrees", "", "matches none of the tests"),
    ("building.md with a computed default said to be fixed", "docs/building.md",
     "| `STREAM_STATUS_SIMULATOR` | ON when `BUILD_TESTING` was not given, else OFF |",
     "| `STREAM_STATUS_SIMULATOR` | ON |", "", "the build computes it"),
    ("building.md with a computed default from another input", "docs/building.md",
     "derived from `CMAKE_SYSTEM_PROCESSOR`", "derived from `CMAKE_HOST_SYSTEM_PROCESSOR`", "",
     "which cmake/debian-arch.cmake does not use"),
    ("serving.md with another burst", "docs/serving.md",
     "5 requests a\nsecond after a burst of 20", "5 requests a\nsecond after a burst of 30",
     "", "the servers allow 5 a second after a burst of 20"),
    ("deploy.md with lighttpd's bucket at another rate", "docs/deploy.md",
     "a bucket of 20 per address, refilled at 5 a second",
     "a bucket of 20 per address, refilled at 10 a second", "",
     "the servers allow 5 a second after a burst of 20"),
    ("monitoring.md's fleet table with a row short of a cell", "docs/monitoring.md",
     "| 1000 | 0 | 1m | 100.0 % | 14 ms |", "| 1000 | 1m | 100.0 % | 14 ms |", "",
     "a row of 11 cells in a table of 12"),
]

# (name, source file, old text, new text, the document and line fragment named, what it says)
SOURCE_CHANGES = [
    ("a log line reworded in the program", "src/streams/collector.cpp",
     '"failed to get d-bus connection"', '"no d-bus connection"', r"docs/faults\.md:\d+",
     "quotes the log line `failed to get d-bus connection`"),
    ("the page polling at another interval", "web/status.js",
     "const pollMs = 2000;", "const pollMs = 3000;", r"docs/status-page\.md:\d+",
     "polls every 3 s (pollMs = 3000)"),
    ("a new configure switch", "CMakeLists.txt",
     'option(STREAM_STATUS_BENCH', 'option(STREAM_STATUS_LTO "Link-time optimisation" OFF)\n'
     'option(STREAM_STATUS_BENCH', r"docs/building\.md:\d+", "no row for `STREAM_STATUS_LTO`"),
    ("a new stage", "scripts/test.d/", None, "60-new-stage.sh", r"docs/testing\.md:1",
     "does not describe the stage `60-new-stage`"),
    ("nginx's burst raised alone", "deploy/nginx/stream-status.conf",
     "burst=20 delay=10", "burst=30 delay=10", r"deploy/lighttpd/stream-status-limit\.lua:1",
     "nginx to 5 after 30"),
    ("the fleet's row with a new column", "scripts/fleet",
     "| Prometheus CPU | rule evaluation |", "| Prometheus CPU | Alertmanager RSS | rule evaluation |",
     r"docs/monitoring\.md:\d+", "'prometheus cpu', 'alertmanager rss', 'rule evaluation'"),
]

# A constant the check reads, moved: it must stop, not pass for nothing.
MOVED_CONSTANTS = [
    ("the poll interval renamed", "web/status.js", "const pollMs = 2000;",
     "const pollInterval = 2000;", "web/status.js: expected one poll interval"),
    ("the call timeout renamed", "tests/device/load_test.py", "GLIB_CALL_TIMEOUT = 25.0",
     "CALL_TIMEOUT = 25.0", "tests/device/load_test.py: expected one GLib call timeout"),
]


class FactCheck(unittest.TestCase):
    top = tables = facts = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="check-facts-")
        cls.tree = os.path.join(cls.scratch, "tree")
        # The tree without its history and any build directory inside it.
        shutil.copytree(cls.top, cls.tree, symlinks=True, ignore=lambda folder, names: [
            n for n in names if os.path.samefile(folder, cls.top) and
            (n == ".git" or n.startswith("build") and os.path.isdir(os.path.join(folder, n)))])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def run_check(self):
        result = subprocess.run([sys.executable, CHECK, self.tree, self.tables, self.facts],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=30)
        return result.returncode, result.stdout

    def edited(self, relative, old, new):
        """Edits the copy of `relative` for one case; the line of the edit, and a restorer."""
        path = os.path.join(self.tree, relative)
        with open(path, encoding="utf-8") as file:
            text = file.read()
        self.assertIn(old, text, f"{relative}: the edit no longer applies")
        with open(path, "w", encoding="utf-8") as file:
            file.write(text.replace(old, new, 1))
        self.addCleanup(lambda: open(path, "w", encoding="utf-8").write(text))
        return text.count("\n", 0, text.index(old)) + 1

    def test_passes_the_tree_as_it_is(self):
        status, output = self.run_check()
        self.assertEqual(status, 0, output)

    def duration_edits(self):
        """The duration's cases, from the figure README states now: it changes with each
        measured run."""
        with open(os.path.join(self.top, "README.md"), encoding="utf-8") as file:
            minutes, seconds = map(int, re.search(r"(\d+) minutes, (\d+) s", file.read()).groups())
        stated = f"{minutes} minutes, {seconds} s"
        return [
            ("README with the test command's minutes changed", "README.md", stated,
             f"{minutes - 2} minutes, {seconds} s", "", f"which is {minutes} minutes"),
            ("testing.md with another duration of the test command", "docs/testing.md", stated,
             f"{minutes + 1} minutes, {seconds + 60} s", "", f"says {stated}"),
        ]

    def test_fails_naming_the_line_and_value_for_each_document_edited_alone(self):
        for name, relative, old, new, place, named in DOCUMENT_EDITS + self.duration_edits():
            with self.subTest(name):
                line = self.edited(relative, old, new)
                status, output = self.run_check()
                self.doCleanups()
                self.assertEqual(status, 1, output)
                place = place or re.escape(f"{relative}:{line}")
                self.assertRegex(output, rf"(?m)^{place}: .*{re.escape(named)}", output)

    def test_fails_naming_the_document_for_each_source_changed_alone(self):
        for name, relative, old, new, place, named in SOURCE_CHANGES:
            with self.subTest(name):
                if old is None:
                    path = os.path.join(self.tree, relative, new)
                    shutil.copy(os.path.join(self.tree, relative, "20-http.sh"), path)
                    self.addCleanup(os.remove, path)
                else:
                    self.edited(relative, old, new)
                status, output = self.run_check()
                self.doCleanups()
                self.assertEqual(status, 1, output)
                self.assertRegex(output, rf"(?m)^{place}: .*{re.escape(named)}", output)

    def test_stops_when_a_constant_it_reads_has_moved(self):
        for name, relative, old, new, named in MOVED_CONSTANTS:
            with self.subTest(name):
                self.edited(relative, old, new)
                status, output = self.run_check()
                self.doCleanups()
                self.assertNotEqual(status, 0, output)
                self.assertIn(named, output)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    FactCheck.top, FactCheck.tables, FactCheck.facts = sys.argv[1:]
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
