#!/usr/bin/env python3
"""Compares the facts the documents share with the code with the code's own tables and constants.

    check_facts.py SOURCE_DIR PROGRAM_TABLES PROGRAM_FACTS

SOURCE_DIR is the source tree, whose documents are read from it. PROGRAM_TABLES and PROGRAM_FACTS
are the built tools that print the program's tables and what it does (the methods' exit statuses,
one scrape's exposition), or .json files of what they printed.
Each fact is read from where the code keeps it: the log texts from the syslog calls in src/, the
metrics from the metrics writer's exposition, the configure switches from option() and
set(... CACHE ...), the stages from scripts/test.d/, the call timeout from the device load test's
constant, the poll interval from the page's pollMs. Every disagreement is printed as
DOCUMENT:LINE: what differs; the exit status is 1 when there is any.
"""
import difflib
import glob
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_documents import Findings, backticked, markdown_tables, table_with  # noqa: E402


def tool_output(tool):
    if tool.endswith(".json"):
        with open(tool, encoding="utf-8") as file:
            return json.load(file)
    return json.loads(subprocess.run([tool], check=True, stdout=subprocess.PIPE,
                                     timeout=30).stdout)


class Sources:
    """What the checks compare with, read once from the tree and the tools."""

    def __init__(self, top, tables_tool, facts_tool):
        self.top = top
        self.tables = tool_output(tables_tool)
        self.facts = tool_output(facts_tool)

    def read(self, relative):
        with open(os.path.join(self.top, relative), encoding="utf-8") as file:
            return file.read()

    def constant(self, relative, pattern, what):
        """The one match of `pattern` in a source file: a constant that moved fails loudly."""
        found = re.findall(pattern, self.read(relative), re.MULTILINE)
        if len(found) != 1:
            sys.exit(f"check_facts.py: {relative}: expected one {what} ({pattern}), found "
                     f"{len(found)}: the constant moved; update this check")
        return found[0]


def lines_of(text):
    return text.split("\n")


def line_at(text, offset):
    return text.count("\n", 0, offset) + 1


# --- log texts ---------------------------------------------------------------------------------

def c_string(literals):
    """The text of adjacent C string literals."""
    return "".join(bytes(s, "utf-8").decode("unicode_escape")
                   for s in re.findall(r'"((?:[^"\\]|\\.)*)"', literals))


def logged_formats(sources):
    """Every format the program passes to syslog(), from its sources."""
    formats = []
    for path in sorted(glob.glob(os.path.join(sources.top, "src", "**", "*.cpp"), recursive=True)):
        with open(path, encoding="utf-8") as file:
            text = file.read()
        for match in re.finditer(r'\bsyslog\(\s*LOG_\w+\s*,\s*((?:"(?:[^"\\]|\\.)*"\s*)+)', text):
            formats.append(c_string(match.group(1)))
    if len(formats) < 10:
        sys.exit(f"check_facts.py: only {len(formats)} syslog() calls found in src/: the "
                 f"program logs some other way now; update this check")
    return formats


def format_pattern(fmt):
    """A format as a pattern a quote matches: a conversion stands for any text, as a document's
    placeholder (VALUE, KEY, ...) or an example value does."""
    parts = re.split(r"%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z)?[diuxXsScf]", fmt)
    return re.compile(".+".join(re.escape(p) for p in parts) + r"\Z", re.DOTALL)


def check_log_quote(findings, path, line, quote, formats, patterns):
    if any(p.match(quote) for p in patterns):
        return
    closest = difflib.get_close_matches(quote, formats, n=1, cutoff=0)
    findings.add(path, line, f"quotes the log line `{quote}`, which the program never writes; "
                 f"the closest it writes is `{closest[0]}`")


def check_log_texts(findings, sources):
    formats = logged_formats(sources)
    patterns = [format_pattern(f) for f in formats]
    path = "docs/faults.md"
    tables = [t for t in markdown_tables(lines_of(sources.read(path))) if "syslog" in t[0]]
    if not tables:
        findings.add(path, 1, "has no table with a syslog column")
    for header, _, rows in tables:
        column = header.index("syslog")
        for n, cells in rows:
            # A quote of one word (`\\n`, a D-Bus type) is a detail of a line, not a line.
            for quote in [q for q in backticked(cells[column]) if " " in q]:
                check_log_quote(findings, path, n, quote, formats, patterns)
    # The troubleshooting table of the guide names the program's lines after "syslog".
    path = "docs/deploy.md"
    quoted = 0
    for n, text in enumerate(lines_of(sources.read(path)), 1):
        for match in re.finditer(r"syslog `([^`]+)`", text):
            quoted += 1
            check_log_quote(findings, path, n, match.group(1), formats, patterns)
    if quoted == 0:
        findings.add(path, 1, "quotes none of the program's syslog lines (syslog `...`)")


# --- metrics -----------------------------------------------------------------------------------

def exposed_metrics(exposition):
    """{metric: [labels]} from one scrape's exposition."""
    metrics = {}
    for text in exposition.split("\n"):
        match = re.match(r"(\w+)(?:\{(.*)\})? ", text)
        if match and not text.startswith("#"):
            labels = re.findall(r'(\w+)="', match.group(2) or "")
            metrics.setdefault(match.group(1), labels)
    return metrics


def check_metrics(findings, sources):
    path = "docs/monitoring.md"
    program = exposed_metrics(sources.facts["exposition"])
    tables = markdown_tables(lines_of(sources.read(path)))
    line, rows = table_with(tables, ["metric"])
    if line is None:
        findings.add(path, 1, "has no table of the metrics (| metric | meaning |)")
        return
    documented = {}
    for n, cells in rows:
        names = backticked(cells[0])
        match = re.fullmatch(r"(\w+)(?:\{([\w,]*)\})?", names[0] if names else cells[0])
        if match is None:
            findings.add(path, n, f"the metric cell {cells[0]!r} is not `name` or "
                         f"`name{{label,...}}`")
            continue
        name, labels = match.group(1), (match.group(2) or "").split(",") if match.group(2) else []
        documented[name] = n
        if name not in program:
            closest = difflib.get_close_matches(name, program, n=1, cutoff=0)
            findings.add(path, n, f"documents the metric `{name}`, which the metrics program "
                         f"does not write (it writes `{closest[0]}`)")
        elif labels != program[name]:
            findings.add(path, n, f"documents `{name}` with the labels {{{','.join(labels)}}}; "
                         f"the metrics program writes {{{','.join(program[name])}}}")
    for name, labels in program.items():
        if name not in documented:
            shown = f"{name}{{{','.join(labels)}}}" if labels else name
            findings.add(path, line, f"the metrics table has no row for `{shown}`")


# --- the fleet's table --------------------------------------------------------------------------

def check_fleet_table(findings, sources):
    """The table of "A fleet at scale" has the columns scripts/fleet prints its row under, and
    every row as many cells."""
    path = "docs/monitoring.md"
    match = re.search(r"^printf '(\| devices \|.*\|)\\n'$", sources.read("scripts/fleet"), re.M)
    if match is None:
        findings.add("scripts/fleet", 1, "prints no table header (printf '| devices | ...')")
        return
    columns = [cell.strip().lower() for cell in match.group(1).strip("|").split("|")]
    tables = markdown_tables(lines_of(sources.read(path)))
    line, rows = table_with(tables, columns[:2])
    if line is None:
        findings.add(path, 1, f"has no table of the fleet's figures (| {' | '.join(columns[:2])} |)")
        return
    header = next(header for header, at, _ in tables if at == line)
    if header != columns:
        findings.add(path, line, f"the fleet's table has the columns {header}; scripts/fleet "
                     f"prints {columns}")
    for n, cells in rows:
        if len(cells) != len(columns):
            findings.add(path, n, f"a row of {len(cells)} cells in a table of {len(columns)}")


# --- the README's example answer ---------------------------------------------------------------

def fenced_after(lines, start, language):
    """(first line number, lines) of the first ```language block at or after line index start."""
    fence = next((n for n in range(start, len(lines)) if lines[n] == "```" + language), None)
    if fence is None:
        return None, []
    end = next(n for n in range(fence + 1, len(lines)) if lines[n].startswith("```"))
    return fence + 2, lines[fence + 1:end]


def check_readme_example(findings, sources):
    """The README shows the start of the demo's answer: each member as docs/api.md's demo answer
    (which the HTTP stage compares with the demo byte for byte) has it, each stream key one of
    the program's, in the program's order."""
    path, api = "README.md", "docs/api.md"
    api_lines = lines_of(sources.read(api))
    lead = next((n for n, t in enumerate(api_lines)
                 if "The answer to that request, as `scripts/demo` gives it" in t), None)
    if lead is None:
        findings.add(api, 1, "has no lead-in to the demo's answer for the README's example")
        return
    _, demo = fenced_after(api_lines, lead, "json")
    demo_members = {}
    for text in demo:
        match = re.match(r'\s*"(\w+)": (.*?),?$', text)
        if match:
            demo_members.setdefault(match.group(1), match.group(2))
    first, shown = fenced_after(lines_of(sources.read(path)), 0, "json")
    if first is None:
        findings.add(path, 1, "shows no example answer (```json)")
        return
    keys = [k["key"] for k in sources.tables["stream_keys"]]
    in_stream, order = False, []
    for n, text in enumerate(shown, first):
        match = re.match(r'\s*"(\w+)": (.*?),?$', text)
        if match is None:
            continue
        name, value = match.groups()
        if name == "streams":
            in_stream = True
            continue
        if name not in demo_members:
            closest = difflib.get_close_matches(name, list(demo_members), n=1, cutoff=0)
            findings.add(path, n, f"the example shows the member `{name}`, which the demo's "
                         f"answer lacks (it has `{closest[0]}`)")
        elif value != demo_members[name] and not value.endswith(("{", "[")):
            findings.add(path, n, f"the example shows `{name}` as {value}, the demo's answer "
                         f"{demo_members[name]}")
        if in_stream:
            if name not in keys:
                findings.add(path, n, f"the example shows the stream key `{name}`, a key the "
                             f"program has not")
            else:
                order.append((n, name))
    for (_, a), (n, b) in zip(order, order[1:]):
        if keys.index(a) > keys.index(b):
            findings.add(path, n, f"the example shows `{b}` after `{a}`: out of the program's "
                         f"order ({', '.join(keys)})")


# --- exit statuses and limits of docs/api.md ---------------------------------------------------

def check_exit_statuses(findings, sources):
    path = "docs/api.md"
    statuses = sources.facts["method_exit_statuses"]
    other = sources.facts["other_exit_status"]
    tables = markdown_tables(lines_of(sources.read(path)))
    line, rows = table_with(tables, ["request", "exit status"])
    if line is None:
        findings.add(path, 1, "has no table of exit statuses (| request | exit status |)")
        return
    seen = set()
    for n, cells in rows:
        methods = [w for w in backticked(cells[0]) if w in statuses]
        wanted = statuses[methods[0]] if methods else other
        what = f"`{methods[0]}`" if methods else "any other request"
        seen.add(methods[0] if methods else None)
        if not cells[1].isdigit() or int(cells[1]) != wanted:
            findings.add(path, n, f"gives the exit status {cells[1]!r} for {what}; the program "
                         f"exits with {wanted}")
    for method in statuses:
        if method not in seen:
            findings.add(path, line, f"the exit status table has no row for `{method}`")
    if None not in seen:
        findings.add(path, line, f"the exit status table has no row for any other request "
                     f"(exit {other})")


# Where a document states the call timeout: each match's number must be GLib's timeout. Every
# document of TIMEOUT_DOCUMENTS states it at least once in one of these forms.
TIMEOUT_PHRASES = [
    r"call timeout, (\d+(?:\.\d+)?) s\b",        # GLib's default D-Bus call timeout, 25 s
    r"not within (\d+(?:\.\d+)?) s\b",           # answers ... not within 25 s
    r"answer within (\d+(?:\.\d+)?) s\b",        # does not answer within 25 s
    r"the two (\d+(?:\.\d+)?) s timeout cases",   # README's two slow cases
    r"GLib's (\d+(?:\.\d+)?) s\b",               # wait out GLib's 25 s
    r"1100 after (\d+(?:\.\d+)?) s\b",           # error 1100 after 25 s
    r"`stream_status_up 0` after (\d+(?:\.\d+)?) s\b",
    r"hangs: up to (\d+(?:\.\d+)?) s\b",         # a scrape when the service hangs
    r"waits(?: up)?\s+to (\d+(?:\.\d+)?) s\b",    # each process waits up to 25 s
    r"waits (\d+(?:\.\d+)?) s \(GLib",             # a device waits 25 s (GLib's ...)
    r"`scrape_timeout` above\s+(\d+(?:\.\d+)?) s\b",
    r"a hung service (\d+(?:\.\d+)?) s later",
    r"(\d+(?:\.\d+)?) s, most of it GLib's call timeout",
]
TIMEOUT_DOCUMENTS = ["README.md", "HACKING.md", "docs/api.md", "docs/faults.md",
                     "docs/monitoring.md", "docs/deploy.md", "docs/testing.md"]


def check_call_timeout(findings, sources):
    """The program sets no call timeout: the service's answer is waited for as long as GLib's
    default, which the device load test measures against its GLIB_CALL_TIMEOUT."""
    seconds = float(sources.constant("tests/device/load_test.py",
                                     r"^GLIB_CALL_TIMEOUT = ([\d.]+)$", "GLib call timeout"))
    for path in TIMEOUT_DOCUMENTS:
        text = sources.read(path)
        seen = 0
        for pattern in TIMEOUT_PHRASES:
            for match in re.finditer(pattern, text):
                seen += 1
                if float(match.group(1)) != seconds:
                    findings.add(path, line_at(text, match.start(1)),
                                 f"says {' '.join(match.group(0).split())!r}: GLib's call "
                                 f"timeout, which the program keeps, is {seconds:g} s")
        if seen == 0:
            findings.add(path, 1, f"states the call timeout ({seconds:g} s) nowhere")


# --- exit statuses of docs/faults.md -----------------------------------------------------------

def check_fault_exits(findings, sources):
    """Every fault of docs/faults.md is one of getAllStreams (the program asks the service only
    for it), so its exit column is getAllStreams' exit status; a row of any method gives every
    status a request can end with; a crash names the signal, which no table of ours holds."""
    path = "docs/faults.md"
    statuses = sources.facts["method_exit_statuses"]
    collecting = statuses["getAllStreams"]
    every = sorted(set(statuses.values()) | {sources.facts["other_exit_status"]})
    line, rows = table_with(markdown_tables(lines_of(sources.read(path))),
                            ["bad input or fault", "what the program answers", "exit"])
    if line is None:
        findings.add(path, 1, "has no table of faults (| bad input or fault | what the program "
                     "answers | exit | ...)")
        return
    for n, cells in rows:
        cell = cells[2]
        if re.fullmatch(r"SIG[A-Z]+", cell):
            continue
        given = sorted({int(d) for d in re.findall(r"\b\d+\b", cell)})
        if "any method" in cells[0] or "at each point of a request" in cells[0]:
            wanted, what = every, "a request of any method"
        else:
            wanted, what = [collecting], "getAllStreams"
        if given != wanted:
            findings.add(path, n, f"gives the exit {cell!r}; {what} exits with "
                         f"{' or '.join(map(str, wanted))}")


# --- the metrics program's answers -------------------------------------------------------------

def cgi_answer(program, method):
    """(status, {field: value}, body, exit status) of the CGI run once for `method`, with no bus."""
    done = subprocess.run([program], env={"REQUEST_METHOD": method, "GATEWAY_INTERFACE": "CGI/1.1",
                                          "DBUS_SYSTEM_BUS_ADDRESS":
                                          "unix:path=/nonexistent/check-facts"},
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=30)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    named = dict(line.split(": ", 1) for line in head.decode().split("\r\n") if ": " in line)
    return int(named.pop("Status").split()[0]), named, body, done.returncode


def check_metrics_answers(findings, sources):
    """docs/monitoring.md's table of what /metrics answers, against the metrics program run for
    GET, HEAD and another method."""
    path = "docs/monitoring.md"
    program = os.environ.get("STREAM_METRICS_CGI")
    if not program:
        sys.exit("check_facts.py: STREAM_METRICS_CGI (the built stream-metrics.cgi) is not set")
    line, rows = table_with(markdown_tables(lines_of(sources.read(path))), ["request", "answer"])
    if line is None:
        findings.add(path, 1, "has no table of the answers of /metrics (| request | answer |)")
        return
    answers = {"GET": cgi_answer(program, "GET"), "HEAD": cgi_answer(program, "HEAD"),
               "any other method": cgi_answer(program, "POST")}
    seen = set()
    for n, cells in rows:
        request = (backticked(cells[0]) or [cells[0]])[0]
        if request not in answers:
            continue
        seen.add(request)
        status, named, body, exit_status = answers[request]
        cell = cells[1]
        stated = re.match(r"(\d{3})\b", cell)
        if stated and int(stated.group(1)) != status:
            findings.add(path, n, f"says /metrics answers {request} with {stated.group(1)}; the "
                         f"metrics program answers {status}")
        for field, value in re.findall(r"`([\w-]+): ([^`]+)`", cell):
            if named.get(field) != value:
                findings.add(path, n, f"says the answer to {request} carries `{field}: {value}`; "
                             f"the metrics program sends `{field}: {named.get(field)}`")
        for stated_exit in re.findall(r"exit status (\d+)", cell):
            if int(stated_exit) != exit_status:
                findings.add(path, n, f"gives {request} the exit status {stated_exit}; the "
                             f"metrics program exits with {exit_status}")
        if request == "HEAD" and "the same header fields" in cell:
            if named != answers["GET"][1] or body:
                findings.add(path, n, f"says HEAD gets GET's header fields and no body; the "
                             f"metrics program sends {named} and {len(body)} bytes")
    for request in answers:
        if request not in seen:
            findings.add(path, line, f"the table of /metrics answers has no row for {request}")


# --- the guess limit ---------------------------------------------------------------------------

# How the documents state the limit per client: (pattern, which group is the rate and the burst).
LIMIT_STATEMENTS = [
    (r"(\d+) requests a\s+second after a burst of (\d+)", 1, 2),
    (r"a bucket of (\d+) per address, refilled at (\d+) a second", 2, 1),
]
LIMIT_DOCUMENTS = ["docs/deploy.md", "docs/serving.md"]


def check_guess_limit(findings, sources):
    """Both servers' rate and burst, from their configurations, which must agree; then every
    statement of them in the documents."""
    rate = int(sources.constant("deploy/nginx/stream-status.conf",
                                r"limit_req_zone .*zone=stream_status_requests:\S+ rate=(\d+)r/s;",
                                "request rate"))
    burst = int(sources.constant("deploy/nginx/stream-status.conf",
                                 r"limit_req zone=stream_status_requests burst=(\d+)\b",
                                 "request burst"))
    lua_rate, lua_burst = map(int, sources.constant(
        "deploy/lighttpd/stream-status-limit.lua", r"^local rate, burst = (\d+), (\d+)$",
        "rate and burst"))
    if (lua_rate, lua_burst) != (rate, burst):
        findings.add("deploy/lighttpd/stream-status-limit.lua", 1, f"limits to {lua_rate} a "
                     f"second after a burst of {lua_burst}; nginx to {rate} after {burst}")
    for path in LIMIT_DOCUMENTS:
        text = sources.read(path)
        seen = 0
        for pattern, rate_group, burst_group in LIMIT_STATEMENTS:
            for match in re.finditer(pattern, text):
                seen += 1
                if (int(match.group(rate_group)), int(match.group(burst_group))) != (rate, burst):
                    findings.add(path, line_at(text, match.start()),
                                 f"says {' '.join(match.group(0).split())!r}; the servers allow "
                                 f"{rate} a second after a burst of {burst}")
        if seen == 0:
            findings.add(path, 1, f"states the guess limit ({rate} requests a second after a "
                         f"burst of {burst}) nowhere")


# --- the test command's duration ---------------------------------------------------------------

DURATION = r"(\d+)\s+minutes,\s+(\d+)\s+s,\s+in\s+the\s+last\s+full\s+(?:CI\s+)?run"
DURATION_DOCUMENTS = ["README.md", "HACKING.md", "docs/testing.md"]


def check_test_duration(findings, sources):
    """One figure for the whole test command, the same wherever it is stated, its minutes its
    seconds rounded down, and under the hour the README promises."""
    stated = []
    for path in DURATION_DOCUMENTS:
        text = sources.read(path)
        for match in re.finditer(DURATION, text):
            minutes, seconds = int(match.group(1)), int(match.group(2))
            where = (path, line_at(text, match.start()))
            stated.append((where, minutes, seconds))
            if minutes != seconds // 60:
                findings.add(*where, f"says {minutes} minutes for {seconds} s, which is "
                             f"{seconds // 60} minutes")
    if not stated:
        findings.add("README.md", 1, "states the test command's duration nowhere "
                     "(N minutes, S s, in the last full run)")
        return
    (first, minutes, seconds) = stated[0]
    for where, other_minutes, other_seconds in stated[1:]:
        if (other_minutes, other_seconds) != (minutes, seconds):
            findings.add(*where, f"says the test command takes {other_minutes} minutes, "
                         f"{other_seconds} s; {first[0]}:{first[1]} says {minutes} minutes, "
                         f"{seconds} s")
    readme = sources.read("README.md")
    if "under an hour" in readme and seconds >= 3600:
        findings.add("README.md", line_at(readme, readme.index("under an hour")),
                     f"says the test command takes under an hour; it took {seconds} s")


# --- ctest patterns ----------------------------------------------------------------------------

def test_names():
    build = os.environ.get("CTEST_BUILD_DIR")
    if not build:
        sys.exit("check_facts.py: CTEST_BUILD_DIR (the build directory of the tests) is not set")
    listed = subprocess.run(["ctest", "--test-dir", build, "-N"], stdout=subprocess.PIPE,
                            text=True, timeout=60, check=True).stdout
    names = re.findall(r"^\s*Test\s+#\d+: (\S+)", listed, re.M)
    if len(names) < 10:
        sys.exit(f"check_facts.py: ctest -N listed only {len(names)} tests: update this check")
    return names


def check_ctest_patterns(findings, sources, names):
    """Each `ctest ... -R PATTERN` (or -E) a document gives selects at least one test."""
    for path in ("README.md", "HACKING.md", "docs/testing.md"):
        text = sources.read(path)
        for match in re.finditer(r"ctest\b[^\n`]*?\s-([RE])\s+('[^']*'|\"[^\"]*\"|[^\s`]+)", text):
            pattern = match.group(2).strip("'\"")
            try:
                selected = [name for name in names if re.search(pattern, name)]
            except re.error:
                selected = []
            if not selected:
                closest = difflib.get_close_matches(pattern, names, n=1, cutoff=0)
                findings.add(path, line_at(text, match.start(2)), f"gives ctest -{match.group(1)} "
                             f"{pattern!r}, which matches none of the tests (the closest is "
                             f"`{closest[0]}`)")


# --- the status page's poll interval -----------------------------------------------------------

POLL_DOCUMENTS = ["docs/status-page.md", "docs/deploy.md", "docs/serving.md", "docs/testing.md"]


def check_poll_interval(findings, sources):
    milliseconds = int(sources.constant("web/status.js", r"^const pollMs = (\d+);$",
                                        "poll interval"))
    for path in POLL_DOCUMENTS:
        text = sources.read(path)
        seen = 0
        pattern = r"(?:polling|then one|`getAllStreams`)\s+every\s+(\d+(?:\.\d+)?)\s+(s|seconds)\b"
        for match in re.finditer(pattern, text):
            seen += 1
            if float(match.group(1)) * 1000 != milliseconds:
                findings.add(path, line_at(text, match.start(1)), f"says the page polls every "
                             f"{match.group(1)} {match.group(2)}; web/status.js polls every "
                             f"{milliseconds / 1000:g} s (pollMs = {milliseconds})")
        if seen == 0:
            findings.add(path, 1, f"no longer states the page's poll interval "
                         f"({milliseconds / 1000:g} s) where it did")


# --- configure switches ------------------------------------------------------------------------

def defining_files(sources):
    """{switch: the text of the file that defines it}, for the computed defaults' check."""
    files = ["CMakeLists.txt"] + sorted(os.path.relpath(p, sources.top) for p in
                                        glob.glob(os.path.join(sources.top, "cmake", "*.cmake")))
    found = {}
    for relative in files:
        text = sources.read(relative)
        for match in re.finditer(r"^\s*(?:option|set)\((\w+)\s", text, re.M):
            found.setdefault(match.group(1), (relative, text))
    return found


def check_computed_default(findings, path, n, name, cell, defined):
    """A default the build computes: the cell says on what (a condition, not ON or OFF alone),
    and every build variable or package it names in backticks is one the defining file uses."""
    relative, text = defined.get(name, (None, ""))
    if re.fullmatch(r"(ON|OFF)", cell.strip()):
        findings.add(path, n, f"gives `{name}` the fixed default {cell!r}; the build computes "
                     f"it ({relative})")
    for word in backticked(cell):
        if re.fullmatch(r"[A-Za-z][\w.+-]*", word) and word not in text:
            findings.add(path, n, f"says `{name}`'s default comes from `{word}`, which "
                         f"{relative} does not use")


def configure_switches(sources):
    """{name: literal default or None} of every option() and documented cache entry."""
    switches = {}
    files = ["CMakeLists.txt"] + sorted(os.path.relpath(p, sources.top) for p in
                                        glob.glob(os.path.join(sources.top, "cmake", "*.cmake")))
    for relative in files:
        text = sources.read(relative)
        for match in re.finditer(r'^\s*option\((\w+)\s+"[^"]*"\s+([^)\s]+)\s*\)', text, re.M):
            value = match.group(2)
            switches[match.group(1)] = value if value in ("ON", "OFF") else None
        for match in re.finditer(r'^\s*set\((\w+)\s+("[^"]*"|\S+)\s+CACHE\s+\w+\s*"([^"]*)"',
                                 text, re.M):
            if not match.group(3):
                continue  # an entry without a help text is internal, not a switch
            value = match.group(2)
            switches.setdefault(match.group(1), value.strip('"') if value.startswith('"') and
                                value != '""' else None)
    if len(switches) < 5:
        sys.exit(f"check_facts.py: only {len(switches)} configure switches found: update this "
                 f"check")
    return switches


def check_configure_switches(findings, sources):
    path = "docs/building.md"
    switches = configure_switches(sources)
    defined = defining_files(sources)
    tables = markdown_tables(lines_of(sources.read(path)))
    line, rows = table_with(tables, ["switch", "default"])
    if line is None:
        findings.add(path, 1, "has no table of configure switches (| switch | default | ...)")
        return
    documented = set()
    for n, cells in rows:
        name = (backticked(cells[0]) or [cells[0]])[0]
        documented.add(name)
        if name not in switches:
            closest = difflib.get_close_matches(name, switches, n=1, cutoff=0)
            findings.add(path, n, f"documents the switch `{name}`, which the build does not "
                         f"have (it has `{closest[0]}`)")
            continue
        default = switches[name]
        if default is None:
            check_computed_default(findings, path, n, name, cells[1], defined)
        elif default in ("ON", "OFF") and not cells[1].startswith(default):
            findings.add(path, n, f"gives `{name}` the default {cells[1]!r}; the build's is "
                         f"{default}")
        elif default not in (None, "ON", "OFF") and backticked(cells[1]) != [default]:
            findings.add(path, n, f"gives `{name}` the default {cells[1]!r}; the build's is "
                         f"`{default}`")
    for name in switches:
        if name not in documented:
            findings.add(path, line, f"the switch table has no row for `{name}`")


# --- stages and commands -----------------------------------------------------------------------

def stage_names(sources):
    names = sorted(os.path.basename(p)[:-3] for p in
                   glob.glob(os.path.join(sources.top, "scripts", "test.d", "[0-9][0-9]-*.sh")))
    if not names:
        sys.exit("check_facts.py: no stages in scripts/test.d/: update this check")
    return names


STAGE_TOKEN = r"(?<![\w./-])(?:scripts/test\.d/)?(\d\d-[a-z][a-z0-9]*(?:-[a-z0-9]+)*)(\.\w+)?"


def check_stage_names(findings, sources, path, every_stage):
    """Every stage a document names is one of scripts/test.d/; a bare word in prose (no
    backticks, no path, no heading) counts only when it is near a stage's name, as "15-core"
    is not."""
    stages = stage_names(sources)
    text = sources.read(path)
    for match in re.finditer(STAGE_TOKEN, text):
        name, extension = match.groups()
        if extension not in (None, ".sh") or name in stages:
            continue
        line_start = text.rfind("\n", 0, match.start()) + 1
        marked = (text[match.start() - 1:match.start()] == "`" or
                  match.group(0).startswith("scripts/") or extension == ".sh" or
                  text.startswith("#", line_start))
        closest = difflib.get_close_matches(name, stages, n=1, cutoff=0.75 if not marked else 0)
        if closest:
            findings.add(path, line_at(text, match.start()), f"names the stage `{name}`, which "
                         f"scripts/test.d/ has not (it has `{closest[0]}`)")
    if every_stage:
        for stage in stages:
            if not re.search(rf"(?<![\w.-]){re.escape(stage)}\b", text):
                findings.add(path, 1, f"does not describe the stage `{stage}`")


REPO_PATH = r"(?<![\w./-])((?:scripts|tests|tools|src|docs|deploy|cmake|web|fuzz|bench|examples|" \
            r"platform|include)/[\w.+-]+(?:/[\w.+-]+)*/?)"


def test_programs(sources):
    programs = set()
    for path in glob.glob(os.path.join(sources.top, "tests", "**", "CMakeLists.txt"),
                          recursive=True):
        with open(path, encoding="utf-8") as file:
            programs.update(re.findall(r"(?:add_executable|stream_status_test)\((\w+)",
                                       file.read()))
    return programs


def check_named_paths(findings, sources, path):
    """The files, scripts and test programs HACKING.md names exist: in backticks in the prose and
    every path in its command blocks."""
    text = sources.read(path)
    programs = test_programs(sources)
    in_block = False
    for n, line in enumerate(lines_of(text), 1):
        if line.startswith("```"):
            in_block = not in_block
            continue
        places = [line] if in_block else backticked(line)
        for place in places:
            for match in re.finditer(REPO_PATH, place):
                named = match.group(1).rstrip(".")
                if "NN-name" in named or "<" in named:
                    continue
                if not os.path.exists(os.path.join(sources.top, named)):
                    findings.add(path, n, f"names `{named}`, which is not in the tree")
            for match in re.finditer(r"(?<![\w/])build[\w-]*/tests/(\w+)", place):
                if match.group(1) not in programs:
                    closest = difflib.get_close_matches(match.group(1), programs, n=1, cutoff=0)
                    findings.add(path, n, f"names the test program `{match.group(1)}`, which "
                                 f"tests/ does not build (it builds `{closest[0]}`)")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sources = Sources(*sys.argv[1:])
    findings = Findings()
    check_log_texts(findings, sources)
    check_metrics(findings, sources)
    check_fleet_table(findings, sources)
    check_readme_example(findings, sources)
    check_exit_statuses(findings, sources)
    check_call_timeout(findings, sources)
    check_fault_exits(findings, sources)
    check_metrics_answers(findings, sources)
    check_ctest_patterns(findings, sources, test_names())
    check_test_duration(findings, sources)
    check_guess_limit(findings, sources)
    check_poll_interval(findings, sources)
    check_configure_switches(findings, sources)
    check_stage_names(findings, sources, "docs/testing.md", every_stage=True)
    for path in ("README.md", "HACKING.md"):
        check_stage_names(findings, sources, path, every_stage=False)
    check_named_paths(findings, sources, "HACKING.md")
    print("\n".join(findings.lines))
    return 1 if findings.lines else 0


if __name__ == "__main__":
    sys.exit(main())
