#!/usr/bin/env python3
"""Compares docs/api.md and docs/openapi.yaml with the program's own tables.

    check_documents.py PROGRAM_TABLES API_MD OPENAPI_YAML

PROGRAM_TABLES is the built program_tables tool, which prints the stream property table, the
checks' words, the methods of the dispatch table, the body limit and the error answers as JSON
(or a .json file of what it printed).
Every disagreement is printed as DOCUMENT:LINE: what differs; the exit status is 1 when there is
any.
"""
import json
import re
import subprocess
import sys

try:
    import yaml
except ImportError:
    sys.exit("check_documents.py needs PyYAML: Debian's python3-yaml")


class Findings:
    def __init__(self):
        self.lines = []

    def add(self, path, line, text):
        self.lines.append(f"{path}:{line}: {text}")


def backticked(text):
    return re.findall(r"`([^`]+)`", text)


# --- docs/api.md -------------------------------------------------------------------------------

def markdown_tables(lines):
    """Each table as (header cells, [(line number, cells)]), with the line of its header."""
    tables, n = [], 0
    while n < len(lines):
        if not lines[n].startswith("|"):
            n += 1
            continue
        start, rows = n, []
        while n < len(lines) and lines[n].startswith("|"):
            cells = [c.strip().replace("\\|", "|")
                     for c in re.split(r"(?<!\\)\|", lines[n].strip())[1:-1]]
            rows.append((n + 1, cells))
            n += 1
        header = [c.lower() for c in rows[0][1]]
        tables.append((header, start + 1, [r for r in rows[2:]]))
    return tables


def table_with(tables, first_columns):
    for header, line, rows in tables:
        if header[:len(first_columns)] == first_columns:
            return line, rows
    return None, []


# The words a document uses for the JSON types of the property table.
MARKDOWN_TYPES = {"string": "string", "integer": "integer", "boolean": "boolean",
                  "object of strings": "object"}

# Where a document states the body limit, and what it must then say: (pattern, limit -> number).
LIMIT_PHRASES = [
    (r"at most (\d+) bytes", lambda limit: limit),
    (r"longer than (\d+) bytes", lambda limit: limit),
    (r"over (\d+) it is", lambda limit: limit),
    (r"head -c (\d+)", lambda limit: limit + 1),
]


def check_limit_phrases(findings, path, numbered_texts, limit):
    """Each statement of the body limit in the texts; at least one must be there."""
    seen = 0
    for line, text in numbered_texts:
        for pattern, wanted in LIMIT_PHRASES:
            for match in re.finditer(pattern, text, re.IGNORECASE):
                seen += 1
                if int(match.group(1)) != wanted(limit):
                    findings.add(path, line, f"says {match.group(0)!r} where {wanted(limit)} is "
                                 f"right for the program's body limit of {limit} bytes")
    if seen == 0:
        findings.add(path, 1, f"states the body limit ({limit} bytes) nowhere")


def first_out_of_order(documented, program):
    """The first of `documented` not where the program's order puts it: both name the same keys,
    each once."""
    return next((a for a, b in zip(documented, program) if a != b), None)


def check_stream_table(findings, path, tables, keys):
    line, rows = table_with(tables, ["key", "type", "values"])
    if line is None:
        findings.add(path, 1, "has no table of the stream keys (| key | type | values |)")
        return
    documented, by_name = [], {}
    for n, cells in rows:
        name = backticked(cells[0])[0] if backticked(cells[0]) else cells[0]
        if name in by_name:
            findings.add(path, n, f"the stream table lists `{name}` again (first at line "
                         f"{by_name[name][0]}); the program reports each key once")
            continue
        by_name[name] = (n, cells)
        documented.append((n, name, cells))
    program = {k["key"]: k for k in keys}
    for k in keys:
        if k["key"] not in by_name:
            findings.add(path, line, f"the stream table has no row for the key `{k['key']}`, "
                         f"which the program reports as a JSON {k['type']}")
    for n, name, cells in documented:
        if name not in program:
            findings.add(path, n, f"the stream table lists `{name}`, a key the program has not")
            continue
        k = program[name]
        doc_type = MARKDOWN_TYPES.get(cells[1])
        if doc_type != k["type"]:
            findings.add(path, n, f"`{name}` is documented as {cells[1]!r}, but the program "
                         f"reports a JSON {k['type']}")
        check_words(findings, path, n, name, backticked(cells[2]), k.get("values"))
        if "minimum" in k:
            low = re.match(r"(\d+) to", cells[2])
            if low is None:
                findings.add(path, n, f"`{name}` gives no lowest value ({cells[2]!r}), but the "
                             f"program's check passes {k['minimum']} and up "
                             f"(\"{k['minimum']} to ...\")")
            elif int(low.group(1)) != k["minimum"]:
                findings.add(path, n, f"`{name}` starts at {low.group(1)} ({cells[2]!r}), but "
                             f"the program's check passes {k['minimum']} and up")
    in_both = [name for _, name, _ in documented if name in program]
    order = [k["key"] for k in keys if k["key"] in by_name]
    first = first_out_of_order(in_both, order)
    if first is not None:
        findings.add(path, by_name[first][0], f"the stream keys are out of the program's order "
                     f"from `{first}` on: {', '.join(order)}")


def check_words(findings, path, line, key, documented, allowed):
    """The allowed words of one key, as a document lists them, against the program's."""
    if allowed is None:
        if documented:
            findings.add(path, line, f"`{key}` lists allowed words {documented}, but the program "
                         f"checks no words for it")
        return
    for word in allowed:
        if word not in documented:
            findings.add(path, line, f"`{key}` lacks the allowed word `{word}`, which the "
                         f"program accepts")
    for word in documented:
        if word not in allowed:
            findings.add(path, line, f"`{key}` lists `{word}`, a word the program refuses")


def status_number(text):
    match = re.match(r"\s*(\d{3})\b", text)
    return int(match.group(1)) if match else None


def check_error_table(findings, path, tables, lines, errors, fallback):
    line, rows = table_with(tables, ["code", "message", "http status"])
    if line is None:
        findings.add(path, 1, "has no error table (| code | message | HTTP status | ...)")
        return
    program = {(e["code"], e["message"], e["status"]): e for e in errors}
    documented = {}
    for n, cells in rows:
        code = int(cells[0]) if cells[0].isdigit() else None
        documented.setdefault((code, cells[1], status_number(cells[2])), []).append((n, cells))
    for row, error in program.items():
        if row not in documented:
            findings.add(path, line, f"the error table has no row for {row[0]} \"{row[1]}\" with "
                         f"HTTP {row[2]}")
        elif error["allow"] and not any(f"Allow: {error['allow']}" in " ".join(cells)
                                        for _, cells in documented[row]):
            findings.add(path, documented[row][0][0], f"the row of {row[0]} with HTTP {row[2]} "
                         f"does not name its header field `Allow: {error['allow']}`")
    for row, places in documented.items():
        if row not in program:
            for n, _ in places:
                findings.add(path, n, f"the error row {row[0]} \"{row[1]}\" with HTTP {row[2]} "
                             f"is no answer of the program")
    if not any(fallback["text"] in text for text in lines):
        findings.add(path, line, f"does not show the body the program falls back on when it "
                     f"cannot build an error: {fallback['text']}")


def check_methods(findings, path, tables, lines, methods):
    line, rows = table_with(tables, ["member", "type"])
    method_row = next(((n, cells) for n, cells in rows if backticked(cells[0]) == ["method"]),
                      None)
    if method_row is None:
        findings.add(path, line or 1, "the request envelope's table has no row for `method`")
    else:
        n, cells = method_row
        named = [w for w in backticked(" ".join(cells[2:])) if re.fullmatch(r"[a-z]\w*", w)]
        for method in methods:
            if method not in named:
                findings.add(path, n, f"the `method` row does not name the method `{method}`")
        for word in named:
            if word not in methods:
                findings.add(path, n, f"the `method` row names `{word}`, which the program "
                             f"does not dispatch")
    sections = {m.group(1): n + 1 for n, text in enumerate(lines)
                for m in [re.fullmatch(r"## ([a-z]+[A-Z]\w*)", text)] if m}
    for method in methods:
        if method not in sections:
            findings.add(path, 1, f"has no section (## {method}) for the method `{method}`")
    for section, n in sections.items():
        if section not in methods:
            findings.add(path, n, f"has a section for `{section}`, which the program does not "
                         f"dispatch")


def check_api_md(findings, path, tables_json):
    lines = open(path, encoding="utf-8").read().split("\n")
    tables = markdown_tables(lines)
    check_stream_table(findings, path, tables, tables_json["stream_keys"])
    check_error_table(findings, path, tables, lines, tables_json["errors"],
                      tables_json["fallback_error"])
    check_methods(findings, path, tables, lines, tables_json["methods"])
    check_limit_phrases(findings, path, [(n + 1, t) for n, t in enumerate(lines)],
                        tables_json["body_limit"])
    versions = [(n + 1, m.group(1)) for n, text in enumerate(lines)
                for m in re.finditer(r'"apiVersions": (\[[^\]]*\])', text)]
    if not versions:
        findings.add(path, 1, "shows no getSupportedVersions answer (\"apiVersions\": [...])")
    for n, shown in versions:
        if json.loads(shown) != tables_json["api_versions"]:
            findings.add(path, n, f"shows the versions {shown}, but the program speaks "
                         f"{json.dumps(tables_json['api_versions'])}")


# --- docs/openapi.yaml -------------------------------------------------------------------------

class Mapping(dict):
    """A YAML mapping that knows the line of each of its keys, and the keys it repeats."""
    line = 0
    value_lines = {}
    repeated = []


class Sequence(list):
    line = 0
    value_lines = []


class LineLoader(yaml.SafeLoader):
    pass


def construct_mapping(loader, node):
    mapping = Mapping(loader.construct_mapping(node, deep=True))
    mapping.line = node.start_mark.line + 1
    # The key's line, not the value's: a block value starts on the line after its key.
    mapping.value_lines, mapping.repeated = {}, []
    for k, _ in node.value:
        key = loader.construct_object(k, deep=True)
        if key in mapping.value_lines:
            mapping.repeated.append((key, k.start_mark.line + 1, mapping.value_lines[key]))
        else:
            mapping.value_lines[key] = k.start_mark.line + 1
    return mapping


def construct_sequence(loader, node):
    sequence = Sequence(loader.construct_sequence(node, deep=True))
    sequence.line = node.start_mark.line + 1
    sequence.value_lines = [v.start_mark.line + 1 for v in node.value]
    return sequence


LineLoader.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, construct_mapping)
LineLoader.add_constructor(yaml.resolver.BaseResolver.DEFAULT_SEQUENCE_TAG, construct_sequence)


class OpenApi:
    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8") as file:
            self.root = yaml.load(file, Loader=LineLoader)

    def resolve(self, node):
        """Follows $ref (within the document) until a node without one."""
        while isinstance(node, dict) and "$ref" in node:
            target = self.root
            for part in node["$ref"].lstrip("#/").split("/"):
                target = target[part]
            node = target
        return node

    def parts(self, schema):
        """The schema and every schema it is made of through $ref and allOf, outermost first."""
        schema = self.resolve(schema)
        if not isinstance(schema, dict):
            return []
        found = [schema]
        for sub in schema.get("allOf", []):
            found += self.parts(sub)
        return found

    def first(self, schema, key):
        return next((p[key] for p in self.parts(schema) if key in p), None)

    def json_type(self, schema):
        kind = self.first(schema, "type")
        values = self.first(schema, "enum")
        if kind is None and values is not None:
            kinds = {type(v) for v in values}
            kind = "string" if kinds == {str} else "mixed"
        if kind == "object":
            inner = self.resolve(self.first(schema, "additionalProperties") or {})
            return "object" if isinstance(inner, dict) and inner.get("type") == "string" \
                else "object (not of strings)"
        return kind

    def error_answers(self, schema, status, line):
        """(status, code, message, line) for every error branch a response schema allows."""
        found = []
        for part in self.parts(schema):
            props = part.get("properties", {})
            if "code" in props and "message" in props:
                code, message = self.resolve(props["code"]), self.resolve(props["message"])
                codes = [code["const"]] if "const" in code else code.get("enum", [])
                messages = [message["const"]] if "const" in message else message.get("enum", [])
                at = props.value_lines.get("code", line)
                found += [(status, c, m, at) for c in codes for m in messages]
            for branch in part.get("oneOf", []) + part.get("anyOf", []):
                found += self.error_answers(branch, status, line)
            if "error" in props:
                found += self.error_answers(props["error"], status, line)
        return found

    def operations(self):
        for path_item in self.root.get("paths", {}).values():
            for method, operation in path_item.items():
                if isinstance(operation, dict) and "responses" in operation:
                    yield method, operation

    def strings(self, node=None, line=1):
        """Every string in the document with its line."""
        node = self.root if node is None else node
        if isinstance(node, dict):
            for key, value in node.items():
                yield from self.strings(value, node.value_lines.get(key, line))
        elif isinstance(node, list):
            for n, value in enumerate(node):
                yield from self.strings(value, node.value_lines[n])
        elif isinstance(node, str):
            yield line, node


def check_openapi_streams(findings, doc, keys):
    stream = doc.resolve(doc.root["components"]["schemas"]["Stream"])
    props = stream.get("properties", Mapping())
    program = {k["key"]: k for k in keys}
    for name, n, first in props.repeated:
        findings.add(doc.path, n, f"Stream has the property `{name}` again (first at line "
                     f"{first}); the program reports each key once")
    for k in keys:
        if k["key"] not in props:
            findings.add(doc.path, props.line, f"Stream has no property `{k['key']}`, which the "
                         f"program reports as a JSON {k['type']}")
    for name, schema in props.items():
        n = props.value_lines[name]
        if name not in program:
            findings.add(doc.path, n, f"Stream has the property `{name}`, a key the program "
                         f"has not")
            continue
        k = program[name]
        kind = doc.json_type(schema)
        if kind != k["type"]:
            findings.add(doc.path, n, f"`{name}` is of type {kind}, but the program reports a "
                         f"JSON {k['type']}")
        check_words(findings, doc.path, n, name, list(doc.first(schema, "enum") or []),
                    k.get("values"))
        minimum = doc.first(schema, "minimum")
        if "minimum" in k and minimum != k["minimum"]:
            says = "no minimum" if minimum is None else f"the minimum {minimum}"
            findings.add(doc.path, n, f"`{name}` has {says}, but the program's check passes "
                         f"{k['minimum']} and up")
    in_both = [name for name in props if name in program]
    order = [k["key"] for k in keys if k["key"] in props]
    first = first_out_of_order(in_both, order)
    if first is not None:
        findings.add(doc.path, props.value_lines[first], f"the Stream properties are out of the "
                     f"program's order from `{first}` on: {', '.join(order)}")


def check_openapi_errors(findings, doc, errors, fallback):
    program = {(e["status"], e["code"], e["message"]) for e in errors}
    program.add((fallback["status"], fallback["code"], fallback["message"]))
    allow = {e["status"]: e["allow"] for e in errors if e["allow"]}
    documented = {}
    first_line = None
    for _, operation in doc.operations():
        responses = operation["responses"]
        first_line = first_line or responses.line
        for status, response in responses.items():
            line = responses.value_lines[status]
            response = doc.resolve(response)
            status = int(status) if str(status).isdigit() else status
            if status in allow:
                header = doc.resolve(response.get("headers", {}).get("Allow", {}))
                shown = doc.resolve(header.get("schema", {})).get("const")
                if shown != allow[status]:
                    findings.add(doc.path, line, f"the {status} answer's Allow field is "
                                 f"{shown!r}, but the program sends {allow[status]!r}")
            schema = response.get("content", {}).get("application/json", {}).get("schema")
            if schema is None:
                continue
            for answer in doc.error_answers(schema, status, line):
                documented.setdefault(answer[:3], answer[3])
    for status, code, message in sorted(program - set(documented)):
        findings.add(doc.path, first_line or 1, f"no answer {status} with error {code} "
                     f"\"{message}\", which the program sends")
    for answer in sorted(set(documented) - program, key=str):
        findings.add(doc.path, documented[answer], f"the answer {answer[0]} with error "
                     f"{answer[1]} \"{answer[2]}\" is not one the program sends")


def check_openapi_methods(findings, doc, methods):
    request = doc.resolve(doc.root["components"]["schemas"]["Request"])
    method = request["properties"]["method"]
    examples = list(method.get("examples", []))
    line = request["properties"].value_lines["method"]
    for name in methods:
        if name not in examples:
            findings.add(doc.path, line, f"Request.method's examples lack the method `{name}`")
    for name in examples:
        if name not in methods:
            findings.add(doc.path, line, f"Request.method's examples name `{name}`, which the "
                         f"program does not dispatch")
    for _, operation in doc.operations():
        ok = operation["responses"].get("200")
        if ok is None:
            continue
        schema = doc.resolve(ok["content"]["application/json"]["schema"])
        # One form per method: either the answers themselves, or one answer whose data differs.
        data = schema.get("properties", {}).get("data")
        answers = schema.get("oneOf") or (doc.resolve(data).get("oneOf") if data else None) \
            or [schema]
        if len(answers) != len(methods):
            findings.add(doc.path, operation["responses"].value_lines["200"], f"the 200 answer "
                         f"has {len(answers)} forms for the program's {len(methods)} methods")
        body_examples = operation.get("requestBody", {}).get("content", {}) \
            .get("application/json", {}).get("examples", Mapping())
        for name in methods:
            if body_examples and name not in body_examples:
                findings.add(doc.path, body_examples.line, f"the request examples have none "
                             f"for `{name}`")


def check_openapi_versions(findings, doc, versions):
    for line, found in find_key(doc.root, "apiVersions"):
        shown = doc.resolve(found).get("const")
        if shown is not None and list(shown) != versions:
            findings.add(doc.path, line, f"apiVersions is {list(shown)}, but the program speaks "
                         f"{versions}")


def find_key(node, key):
    if isinstance(node, dict):
        for k, v in node.items():
            if k == key:
                yield node.value_lines[k], v
            yield from find_key(v, key)
    elif isinstance(node, list):
        for v in node:
            yield from find_key(v, key)


def check_openapi(findings, path, tables_json):
    doc = OpenApi(path)
    check_openapi_streams(findings, doc, tables_json["stream_keys"])
    check_openapi_errors(findings, doc, tables_json["errors"], tables_json["fallback_error"])
    check_openapi_methods(findings, doc, tables_json["methods"])
    check_openapi_versions(findings, doc, tables_json["api_versions"])
    # The file's own lines rather than its strings: a block string starts on the line after its
    # key, so only the file's lines name the statement's own line.
    with open(path, encoding="utf-8") as file:
        lines = file.read().split("\n")
    check_limit_phrases(findings, path, [(n + 1, t) for n, t in enumerate(lines)],
                        tables_json["body_limit"])


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    tool, api_md, openapi = sys.argv[1:]
    if tool.endswith(".json"):
        with open(tool, encoding="utf-8") as file:
            tables_json = json.load(file)
    else:
        tables_json = json.loads(subprocess.run([tool], check=True, stdout=subprocess.PIPE,
                                                timeout=30).stdout)
    findings = Findings()
    check_api_md(findings, api_md, tables_json)
    check_openapi(findings, openapi, tables_json)
    if findings.lines:
        print(*findings.lines, sep="\n")
        count = len(findings.lines)
        print(f"{count} disagreement{'s' if count != 1 else ''} between the documents and the "
              f"program's tables ({tool} prints them)")
        return 1
    print(f"{api_md} and {openapi} agree with the program: {len(tables_json['stream_keys'])} "
          f"stream keys, {len(tables_json['methods'])} methods, {len(tables_json['errors'])} "
          f"errors, a body limit of {tables_json['body_limit']} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
