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


def check_call_timeout(findings, sources):
    """The program sets no call timeout: the service's answer is waited for as long as GLib's
    default, which the device load test measures against its GLIB_CALL_TIMEOUT."""
    seconds = float(sources.constant("tests/device/load_test.py",
                                     r"^GLIB_CALL_TIMEOUT = ([\d.]+)$", "GLib call timeout"))
    path = "docs/api.md"
    seen = 0
    for n, text in enumerate(lines_of(sources.read(path)), 1):
        for match in re.finditer(r"(?:call timeout, |within )(\d+(?:\.\d+)?) s\b", text):
            seen += 1
            if float(match.group(1)) != seconds:
                findings.add(path, n, f"says {match.group(0)!r}: GLib's call timeout, which the "
                             f"program keeps, is {seconds:g} s")
    if seen == 0:
        findings.add(path, 1, f"states the call timeout ({seconds:g} s) nowhere")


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
        if default in ("ON", "OFF") and not cells[1].startswith(default):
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
