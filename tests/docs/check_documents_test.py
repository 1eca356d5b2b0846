#!/usr/bin/env python3
"""The document check is red for each kind of drift: a change to the program's tables that the
documents do not follow, and a document edited alone.

    check_documents_test.py PROGRAM_TABLES API_MD OPENAPI_YAML

PROGRAM_TABLES is the built program_tables tool, or a .json file of what it printed.

Every case starts from the program's tables and the documents as they are, and derives its
drift from them (a name longer than every name there, the limit plus one, a row found by its
key), so that a real change to the tables and the documents together leaves the cases working.
"""
import copy
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_documents.py")
API, OPENAPI = "api.md", "openapi.yaml"


def unused(names, joiner):
    """A name none of `names` is: longer than each of them."""
    return max(names, key=len) + joiner + "x"


class Documents:
    """Copies of the program's tables and of both documents' lines, for one case to edit. Line
    numbers are the documents' own, from 1."""

    def __init__(self, tables, api, openapi):
        self.tables = copy.deepcopy(tables)
        self.lines = {API: api.split("\n"), OPENAPI: openapi.split("\n")}

    # --- finding -------------------------------------------------------------------------------

    def line(self, file, pattern, after=1):
        """The first line at or after `after` that `pattern` (a regular expression) matches."""
        for n in range(after, len(self.lines[file]) + 1):
            if re.search(pattern, self.lines[file][n - 1]):
                return n
        raise AssertionError(f"{file} no longer has a line matching {pattern!r} after line "
                             f"{after}: the case cannot apply")

    def text(self, file, n):
        return self.lines[file][n - 1]

    def keys(self, where=lambda k: True):
        return [k for k in self.tables["stream_keys"] if where(k)]

    def lone_error(self):
        """The first error whose code no other answer has (1100 is also the fallback's), so that
        the documents give it a row and an answer of its own."""
        codes = [e["code"] for e in self.tables["errors"]] + [self.tables["fallback_error"]["code"]]
        return next(e for e in self.tables["errors"] if codes.count(e["code"]) == 1)

    def checked_key(self):
        """The key with the most allowed words."""
        return max(self.keys(lambda k: "values" in k), key=lambda k: len(k["values"]))

    def row(self, key):
        return self.line(API, rf"^\| `{re.escape(key)}` \|")

    def stream_table(self):
        return self.line(API, r"^\| key \| type \| values \|")

    def error_table(self):
        return self.line(API, r"^\| code \| message \| HTTP status \|")

    def schema(self, name):
        return self.line(OPENAPI, rf"^    {name}:$")

    def prop(self, key):
        """The line of a Stream property."""
        return self.line(OPENAPI, rf"^        {re.escape(key)}:", self.schema("Stream"))

    def first_prop(self):
        return self.line(OPENAPI, r"^      properties:$", self.schema("Stream")) + 1

    def block(self, n):
        """Lines n.. of the YAML entry on line n: it and every line indented deeper."""
        indent = len(self.text(OPENAPI, n)) - len(self.text(OPENAPI, n).lstrip())
        end = n + 1
        while end <= len(self.lines[OPENAPI]) and (
                len(self.text(OPENAPI, end)) - len(self.text(OPENAPI, end).lstrip()) > indent):
            end += 1
        return range(n, end)

    def post_responses(self):
        """The line of the first answer of the first operation, where the check names answers
        the document lacks."""
        return self.line(OPENAPI, r"^      responses:$") + 1

    # --- editing -------------------------------------------------------------------------------

    def replace(self, file, n, old, new):
        if old not in self.text(file, n):
            raise AssertionError(f"{file}:{n} no longer holds {old!r}: the case cannot apply")
        self.lines[file][n - 1] = self.text(file, n).replace(old, new, 1)

    def delete(self, file, lines):
        del self.lines[file][lines[0] - 1:lines[-1]]

    def insert(self, file, n, new_lines):
        """Puts `new_lines` before line n."""
        self.lines[file][n - 1:n - 1] = new_lines

    def substitute(self, file, pattern, new):
        self.lines[file] = [re.sub(pattern, new, text) for text in self.lines[file]]


# Each case edits the tables or a document of `d` and returns the findings the check must print:
# (document, line, [fragments of that line's message]), the right value among them.

# The statements of the limit the documents make: (document, the phrase with {} for its number,
# how far that number is above the limit: `head -c` makes the first body one byte too long).
LIMIT_STATEMENTS = [(API, "at most {} bytes", 0), (API, "longer than {} bytes", 0),
                    (API, "over {} it is", 0), (API, "head -c {}", 1),
                    (OPENAPI, "At most {} bytes", 0), (OPENAPI, "longer than {} bytes", 0)]


# --- the program's tables changed, the documents not -------------------------------------------

def program_adds_a_key(d):
    name = unused([k["key"] for k in d.keys()], "_")
    d.tables["stream_keys"].append({"key": name, "type": "string"})
    return [(API, d.stream_table(), [f"no row for the key `{name}`", "JSON string"]),
            (OPENAPI, d.first_prop(), [f"no property `{name}`", "JSON string"])]


def program_drops_a_key(d):
    key = d.tables["stream_keys"].pop()["key"]
    return [(API, d.row(key), [f"`{key}`, a key the program has not"]),
            (OPENAPI, d.prop(key), [f"`{key}`, a key the program has not"])]


def program_changes_a_type(d):
    key = d.keys(lambda k: k["type"] == "boolean")[0]
    key["type"] = "string"
    return [(API, d.row(key["key"]), [f"`{key['key']}` is documented as 'boolean'",
                                      "JSON string"]),
            (OPENAPI, d.prop(key["key"]), [f"`{key['key']}` is of type boolean", "JSON string"])]


def program_adds_a_word(d):
    key = d.checked_key()
    word = unused(key["values"], "-")
    key["values"].append(word)
    return [(API, d.row(key["key"]), [f"lacks the allowed word `{word}`"]),
            (OPENAPI, d.prop(key["key"]), [f"lacks the allowed word `{word}`"])]


def program_drops_a_word(d):
    key = d.checked_key()
    word = key["values"].pop()
    return [(API, d.row(key["key"]), [f"lists `{word}`, a word the program refuses"]),
            (OPENAPI, d.prop(key["key"]), [f"lists `{word}`, a word the program refuses"])]


def program_raises_a_minimum(d):
    key = max(d.keys(lambda k: "minimum" in k), key=lambda k: k["minimum"])
    low = key["minimum"]
    key["minimum"] += 1
    return [(API, d.row(key["key"]), [f"`{key['key']}` starts at {low}",
                                      f"passes {low + 1} and up"]),
            (OPENAPI, d.prop(key["key"]), [f"`{key['key']}` has the minimum {low}",
                                           f"passes {low + 1} and up"])]


def program_reorders_the_keys(d):
    keys = d.tables["stream_keys"]
    keys[0], keys[1] = keys[1], keys[0]
    first, second = keys[1]["key"], keys[0]["key"]
    return [(API, d.row(first), [f"from `{first}` on: {second}, {first},"]),
            (OPENAPI, d.prop(first), [f"from `{first}` on: {second}, {first},"])]


def program_grows_its_limit(d):
    limit = d.tables["body_limit"]
    d.tables["body_limit"] += 1
    return [(file, d.line(file, re.escape(phrase.format(limit + above)) + r"\b"),
             [f"says '{phrase.format(limit + above)}' where {limit + above + 1} is right"])
            for file, phrase, above in LIMIT_STATEMENTS]


def program_adds_a_method(d):
    methods = d.tables["methods"]
    name = unused(methods, "X")
    methods.append(name)
    return [(API, d.row("method"), [f"does not name the method `{name}`"]),
            (API, 1, [f"no section (## {name})"]),
            (OPENAPI, d.line(OPENAPI, r"^        method:$", d.schema("Request")),
             [f"lack the method `{name}`"]),
            (OPENAPI, d.post_responses(),
             [f"has {len(methods) - 1} forms for the program's {len(methods)} methods"]),
            (OPENAPI, d.line(OPENAPI, r"^            examples:$") + 1, [f"none for `{name}`"])]


def program_drops_a_method(d):
    methods = d.tables["methods"]
    name = methods.pop()
    return [(API, d.row("method"), [f"names `{name}`, which the program does not dispatch"]),
            (API, d.line(API, rf"^## {name}$"), [f"section for `{name}`"]),
            (OPENAPI, d.line(OPENAPI, r"^        method:$", d.schema("Request")),
             [f"name `{name}`, which the program does not dispatch"]),
            (OPENAPI, d.post_responses(),
             [f"has {len(methods) + 1} forms for the program's {len(methods)} methods"])]


def program_speaks_another_version(d):
    versions = d.tables["api_versions"]
    shown = json.dumps(versions)
    versions.append(f"{max(int(v.split('.')[0]) for v in versions) + 1}.0")
    return [(API, d.line(API, r'"apiVersions": \['), [f"versions {shown}",
                                                     f"speaks {json.dumps(versions)}"]),
            (OPENAPI, d.line(OPENAPI, r"^        apiVersions:$", d.schema("SupportedVersionsData")),
             [f"but the program speaks {versions}"])]


def program_adds_an_error(d):
    errors = d.tables["errors"]
    code, status = max(e["code"] for e in errors) + 1, max(e["status"] for e in errors) + 1
    errors.append({"status": status, "allow": None, "code": code, "message": "Busy"})
    return [(API, d.error_table(), [f"no row for {code} \"Busy\" with HTTP {status}"]),
            (OPENAPI, d.post_responses(), [f"no answer {status} with error {code} \"Busy\""])]


def program_renames_an_error(d):
    error = d.lone_error()
    old, error["message"] = error["message"], error["message"] + " now"
    code, status = error["code"], error["status"]
    row = d.line(API, rf"^\| {code} \| {re.escape(old)} \| {status} ")
    return [(API, d.error_table(), [f"no row for {code} \"{old} now\" with HTTP {status}"]),
            (API, row, [f"error row {code} \"{old}\" with HTTP {status} is no answer"]),
            (OPENAPI, d.post_responses(), [f"no answer {status} with error {code} \"{old} now\""]),
            (OPENAPI, d.line(OPENAPI, rf"code: \{{const: {code}\}}"),
             [f"answer {status} with error {code} \"{old}\" is not one"])]


def program_changes_an_allow_field(d):
    error = next(e for e in d.tables["errors"] if e["allow"])
    old, error["allow"] = error["allow"], error["allow"] + ", GET"
    status = error["status"]
    row = d.line(API, rf"^\| {error['code']} \| [^|]+ \| {status} ")
    return [(API, row, [f"with HTTP {status} does not name its header field "
                        f"`Allow: {error['allow']}`"]),
            (OPENAPI, d.line(OPENAPI, rf'^\s+"{status}":'),
             [f"the {status} answer's Allow field is {old!r}", f"sends {error['allow']!r}"])]


def program_falls_back_on_another_body(d):
    fallback = d.tables["fallback_error"]
    old = fallback["message"]
    fallback["message"] += " now"
    fallback["text"] = fallback["text"].replace(old, fallback["message"])
    return [(API, d.error_table(), [f"cannot build an error: {fallback['text']}"]),
            (OPENAPI, d.post_responses(),
             [f"no answer {fallback['status']} with error {fallback['code']} \"{old} now\""])]


# --- docs/api.md edited alone ------------------------------------------------------------------

def api_without_a_key_row(d):
    key = d.keys()[-1]["key"]
    d.delete(API, [d.row(key)])
    return [(API, d.stream_table(), [f"no row for the key `{key}`"])]


def api_with_a_key_row_doubled(d, key):
    n = d.row(key)
    d.insert(API, n + 1, [d.text(API, n)])
    return [(API, n + 1, [f"lists `{key}` again (first at line {n})"])]


def api_with_a_key_the_program_has_not(d):
    key = d.keys()[-1]["key"]
    name = unused([k["key"] for k in d.keys()], "_")
    n = d.row(key)
    d.insert(API, n + 1, [d.text(API, n).replace(f"`{key}`", f"`{name}`")])
    return [(API, n + 1, [f"lists `{name}`, a key the program has not"])]


def api_with_a_key_of_another_type(d):
    key = d.keys(lambda k: k["type"] == "boolean")[0]["key"]
    d.replace(API, d.row(key), "| boolean |", "| string |")
    return [(API, d.row(key), [f"`{key}` is documented as 'string'", "JSON boolean"])]


def api_without_an_allowed_word(d):
    key = d.checked_key()
    word = key["values"][-1]
    d.replace(API, d.row(key["key"]), f", `{word}`", "")
    return [(API, d.row(key["key"]), [f"lacks the allowed word `{word}`"])]


def api_with_a_word_the_program_refuses(d):
    key = d.checked_key()
    word = unused(key["values"], "-")
    d.replace(API, d.row(key["key"]), f"`{key['values'][-1]}`",
              f"`{key['values'][-1]}`, `{word}`")
    return [(API, d.row(key["key"]), [f"lists `{word}`, a word the program refuses"])]


def api_with_words_for_an_unchecked_key(d):
    key = d.keys(lambda k: k["type"] == "string" and "values" not in k)[0]["key"]
    d.replace(API, d.row(key), "| string | |", "| string | `any` |")
    return [(API, d.row(key), [f"`{key}` lists allowed words ['any']", "checks no words"])]


def api_with_another_minimum(d):
    key = d.keys(lambda k: "minimum" in k)[0]
    low = key["minimum"]
    d.replace(API, d.row(key["key"]), f"| {low} to", f"| {low + 1} to")
    return [(API, d.row(key["key"]), [f"`{key['key']}` starts at {low + 1}",
                                      f"passes {low} and up"])]


def api_without_a_minimum(d):
    key = d.keys(lambda k: "minimum" in k)[0]
    d.replace(API, d.row(key["key"]), f"| {key['minimum']} to", "| up to")
    return [(API, d.row(key["key"]), [f"`{key['key']}` gives no lowest value",
                                      f"passes {key['minimum']} and up"])]


def api_with_two_key_rows_swapped(d):
    first, second = d.keys()[0]["key"], d.keys()[1]["key"]
    n = d.row(first)
    d.lines[API][n - 1:n + 1] = [d.text(API, n + 1), d.text(API, n)]
    return [(API, n, [f"out of the program's order from `{second}` on: {first}, {second},"])]


def api_without_the_stream_table(d):
    d.replace(API, d.stream_table(), "| key |", "| name |")
    return [(API, 1, ["has no table of the stream keys"])]


def api_with_an_error_message_changed(d):
    error = d.lone_error()
    code, message, status = error["code"], error["message"], error["status"]
    row = d.line(API, rf"^\| {code} \| {re.escape(message)} \| {status} ")
    d.replace(API, row, f"| {message} |", f"| {message} now |")
    return [(API, d.error_table(), [f"no row for {code} \"{message}\" with HTTP {status}"]),
            (API, row, [f"error row {code} \"{message} now\" with HTTP {status} is no answer"])]


def api_without_an_error_row(d):
    error = d.lone_error()
    code, message, status = error["code"], error["message"], error["status"]
    d.delete(API, [d.line(API, rf"^\| {code} \| {re.escape(message)} \| {status} ")])
    return [(API, d.error_table(), [f"no row for {code} \"{message}\" with HTTP {status}"])]


def api_without_an_allow_field(d):
    error = next(e for e in d.tables["errors"] if e["allow"])
    row = d.line(API, rf"^\| {error['code']} \| [^|]+ \| {error['status']} ")
    d.replace(API, row, f"`Allow: {error['allow']}`", "the field")
    return [(API, row, [f"does not name its header field `Allow: {error['allow']}`"])]


def api_with_another_fallback_body(d):
    fallback = d.tables["fallback_error"]
    n = d.line(API, re.escape(fallback["text"]))
    d.replace(API, n, fallback["message"], fallback["message"] + " now")
    return [(API, d.error_table(), [f"cannot build an error: {fallback['text']}"])]


def api_without_the_error_table(d):
    d.replace(API, d.error_table(), "| code |", "| number |")
    return [(API, 1, ["has no error table"])]


def api_without_the_method_row(d):
    table = d.line(API, r"^\| member \| type \|")
    d.replace(API, d.row("method"), "`method`", "`verb`")
    return [(API, table, ["has no row for `method`"])]


def api_with_a_method_row_lacking_a_method(d):
    name = d.tables["methods"][-1]
    d.replace(API, d.row("method"), f"`{name}`", "another")
    return [(API, d.row("method"), [f"does not name the method `{name}`"])]


def api_with_a_method_row_naming_another(d):
    name = unused(d.tables["methods"], "X")
    d.replace(API, d.row("method"), f"`{d.tables['methods'][-1]}`",
              f"`{d.tables['methods'][-1]}`, `{name}`")
    return [(API, d.row("method"), [f"names `{name}`, which the program does not dispatch"])]


def api_without_a_method_section(d):
    name = d.tables["methods"][-1]
    d.replace(API, d.line(API, rf"^## {name}$"), f"## {name}", f"## About {name}")
    return [(API, 1, [f"no section (## {name}) for the method `{name}`"])]


def api_with_a_section_for_another_method(d):
    name = unused(d.tables["methods"], "X")
    n = d.line(API, rf"^## {d.tables['methods'][-1]}$")
    d.insert(API, n, [f"## {name}", ""])
    return [(API, n, [f"section for `{name}`, which the program does not dispatch"])]


def api_with_other_versions_shown(d):
    versions = d.tables["api_versions"]
    shown = json.dumps(versions + ["0.9"])
    n = d.line(API, r'"apiVersions": \[')
    d.replace(API, n, f'"apiVersions": {json.dumps(versions)}', f'"apiVersions": {shown}')
    return [(API, n, [f"shows the versions {shown}", f"speaks {json.dumps(versions)}"])]


def api_without_a_versions_answer(d):
    d.replace(API, d.line(API, r'"apiVersions": \['), '"apiVersions":', '"versions":')
    return [(API, 1, ["shows no getSupportedVersions answer"])]


def limit_changed_in_one_place(d, file, phrase, above):
    right = d.tables["body_limit"] + above
    n = d.line(file, re.escape(phrase.format(right)) + r"\b")
    d.replace(file, n, phrase.format(right), phrase.format(right + 1))
    return [(file, n, [f"says '{phrase.format(right + 1)}' where {right} is right"])]


def limit_stated_nowhere(d, file):
    limit = d.tables["body_limit"]
    d.substitute(file, rf"\b({limit}|{limit + 1})\b", "N")
    return [(file, 1, [f"states the body limit ({limit} bytes) nowhere"])]


# --- docs/openapi.yaml edited alone ------------------------------------------------------------

def openapi_without_a_property(d):
    key = d.keys()[-1]["key"]
    d.delete(OPENAPI, d.block(d.prop(key)))
    return [(OPENAPI, d.first_prop(), [f"no property `{key}`"])]


def openapi_with_a_property_doubled(d):
    key = d.keys()[-1]["key"]
    lines = d.block(d.prop(key))
    d.insert(OPENAPI, lines[-1] + 1, [d.text(OPENAPI, n) for n in lines])
    return [(OPENAPI, lines[-1] + 1, [f"`{key}` again (first at line {lines[0]})"])]


def openapi_with_a_property_the_program_has_not(d):
    key = d.keys()[-1]["key"]
    name = unused([k["key"] for k in d.keys()], "_")
    lines = d.block(d.prop(key))
    d.insert(OPENAPI, lines[-1] + 1, [d.text(OPENAPI, n) for n in lines])
    d.replace(OPENAPI, lines[-1] + 1, f"{key}:", f"{name}:")
    return [(OPENAPI, lines[-1] + 1, [f"`{name}`, a key the program has not"])]


def openapi_with_a_property_of_another_type(d):
    key = d.keys(lambda k: k["type"] == "boolean")[0]["key"]
    d.replace(OPENAPI, d.prop(key), "type: boolean", "type: string")
    return [(OPENAPI, d.prop(key), [f"`{key}` is of type string", "JSON boolean"])]


def word_line(d, key, word):
    return next(n for n in d.block(d.prop(key)) if re.search(
        rf"(- |\[|, ){re.escape(word)}(\]|,|$)", d.text(OPENAPI, n)))


def openapi_without_an_allowed_word(d):
    key = d.checked_key()
    word = key["values"][-1]
    n = word_line(d, key["key"], word)
    if d.text(OPENAPI, n).strip() == f"- {word}":
        d.delete(OPENAPI, [n])
    else:
        d.replace(OPENAPI, n, f", {word}", "")
    return [(OPENAPI, d.prop(key["key"]), [f"lacks the allowed word `{word}`"])]


def openapi_with_a_word_the_program_refuses(d):
    key = d.keys(lambda k: "values" in k)[-1]
    last, word = key["values"][-1], unused(key["values"], "-")
    n = word_line(d, key["key"], last)
    if d.text(OPENAPI, n).strip() == f"- {last}":
        d.insert(OPENAPI, n + 1, [d.text(OPENAPI, n).replace(last, word)])
    else:
        d.replace(OPENAPI, n, f"{last}]", f"{last}, {word}]")
    return [(OPENAPI, d.prop(key["key"]), [f"lists `{word}`, a word the program refuses"])]


def openapi_with_words_for_an_unchecked_key(d):
    key = d.keys(lambda k: k["type"] == "string" and "values" not in k)[0]["key"]
    d.replace(OPENAPI, d.prop(key), "{type: string}", "{type: string, enum: [any]}")
    return [(OPENAPI, d.prop(key), [f"`{key}` lists allowed words ['any']", "checks no words"])]


def openapi_with_another_minimum(d):
    key = max(d.keys(lambda k: "minimum" in k), key=lambda k: k["minimum"])
    low = key["minimum"]
    n = next(n for n in d.block(d.prop(key["key"]))
             if d.text(OPENAPI, n).strip() == f"minimum: {low}")
    d.replace(OPENAPI, n, f"minimum: {low}", f"minimum: {low + 1}")
    return [(OPENAPI, d.prop(key["key"]), [f"`{key['key']}` has the minimum {low + 1}",
                                           f"passes {low} and up"])]


def openapi_without_minimums(d):
    d.substitute(OPENAPI, r"^\s+minimum: \d+$", "")
    return [(OPENAPI, d.prop(k["key"]), [f"`{k['key']}` has no minimum",
                                         f"passes {k['minimum']} and up"])
            for k in d.keys(lambda k: "minimum" in k)]


def openapi_with_two_properties_swapped(d):
    first, second = d.keys()[0]["key"], d.keys()[1]["key"]
    a, b = d.block(d.prop(first)), d.block(d.prop(second))
    d.lines[OPENAPI][a[0] - 1:b[-1]] = ([d.text(OPENAPI, n) for n in b] +
                                        [d.text(OPENAPI, n) for n in a])
    return [(OPENAPI, a[0], [f"out of the program's order from `{second}` on: {first}, {second},"])]


def error_branch(d, error):
    return d.line(OPENAPI, rf"code: \{{const: {error['code']}\}}, message: "
                  rf"\{{const: {re.escape(error['message'])}\}}")


def openapi_with_an_error_message_changed(d):
    error = d.lone_error()
    code, message, status = error["code"], error["message"], error["status"]
    n = error_branch(d, error)
    d.replace(OPENAPI, n, f"{{const: {message}}}", f"{{const: {message} now}}")
    return [(OPENAPI, d.post_responses(), [f"no answer {status} with error {code} \"{message}\""]),
            (OPENAPI, n, [f"answer {status} with error {code} \"{message} now\" is not one"])]


def openapi_without_an_error_answer(d):
    error = d.lone_error()
    n = error_branch(d, error)
    d.delete(OPENAPI, d.block(n))
    return [(OPENAPI, d.post_responses(),
             [f"no answer {error['status']} with error {error['code']} \"{error['message']}\""])]


def openapi_with_another_allow_field(d):
    error = next(e for e in d.tables["errors"] if e["allow"])
    n = d.line(OPENAPI, rf"^      schema: {{const: {re.escape(error['allow'])}}}$",
               d.line(OPENAPI, r"^    Allow:$"))
    d.replace(OPENAPI, n, error["allow"], "GET")
    return [(OPENAPI, d.line(OPENAPI, rf'^\s+"{error["status"]}":'),
             [f"Allow field is 'GET', but the program sends {error['allow']!r}"])]


def method_examples(d):
    return d.line(OPENAPI, r"^          examples: \[",
                  d.line(OPENAPI, r"^        method:$", d.schema("Request")))


def openapi_with_method_examples_lacking_one(d):
    name = d.tables["methods"][-1]
    d.replace(OPENAPI, method_examples(d), f", {name}]", "]")
    return [(OPENAPI, d.line(OPENAPI, r"^        method:$", d.schema("Request")),
             [f"lack the method `{name}`"])]


def openapi_with_method_examples_naming_another(d):
    name = unused(d.tables["methods"], "X")
    last = d.tables["methods"][-1]
    d.replace(OPENAPI, method_examples(d), f"{last}]", f"{last}, {name}]")
    return [(OPENAPI, d.line(OPENAPI, r"^        method:$", d.schema("Request")),
             [f"name `{name}`, which the program does not dispatch"])]


def openapi_with_a_third_answer_form(d):
    forms = d.line(OPENAPI, r"^          oneOf:$", d.schema("SuccessAnswer"))
    d.insert(OPENAPI, forms + 1, [d.text(OPENAPI, forms + 1)])
    count = len(d.tables["methods"])
    return [(OPENAPI, d.post_responses(),
             [f"has {count + 1} forms for the program's {count} methods"])]


def openapi_without_a_request_example(d):
    name = d.tables["methods"][-1]
    examples = d.line(OPENAPI, r"^            examples:$")
    d.delete(OPENAPI, d.block(d.line(OPENAPI, rf"^              {name}:$", examples)))
    return [(OPENAPI, examples + 1, [f"none for `{name}`"])]


def openapi_with_other_versions(d):
    versions = d.tables["api_versions"]
    n = d.line(OPENAPI, r"^          const: \[", d.schema("SupportedVersionsData"))
    d.replace(OPENAPI, n, json.dumps(versions), json.dumps(versions + ["0.9"]))
    return [(OPENAPI, d.line(OPENAPI, r"^        apiVersions:$", d.schema("SupportedVersionsData")),
             [f"apiVersions is {versions + ['0.9']}", f"speaks {versions}"])]


CASES = [
    ("the program adds a key", program_adds_a_key),
    ("the program drops a key", program_drops_a_key),
    ("the program changes a key's type", program_changes_a_type),
    ("the program adds an allowed word", program_adds_a_word),
    ("the program drops an allowed word", program_drops_a_word),
    ("the program raises a minimum", program_raises_a_minimum),
    ("the program reorders its keys", program_reorders_the_keys),
    ("the program's limit grows by a byte", program_grows_its_limit),
    ("the program adds a method", program_adds_a_method),
    ("the program drops a method", program_drops_a_method),
    ("the program speaks another version", program_speaks_another_version),
    ("the program adds an error", program_adds_an_error),
    ("the program renames an error", program_renames_an_error),
    ("the program changes an Allow field", program_changes_an_allow_field),
    ("the program falls back on another body", program_falls_back_on_another_body),
    ("api.md without a key's row", api_without_a_key_row),
    ("api.md with the first key's row doubled",
     lambda d: api_with_a_key_row_doubled(d, d.keys()[0]["key"])),
    # The last row doubled once left nothing out of order behind it, and the check crashed.
    ("api.md with the last key's row doubled",
     lambda d: api_with_a_key_row_doubled(d, d.keys()[-1]["key"])),
    ("api.md with a key the program has not", api_with_a_key_the_program_has_not),
    ("api.md with a key of another type", api_with_a_key_of_another_type),
    ("api.md without an allowed word", api_without_an_allowed_word),
    ("api.md with a word the program refuses", api_with_a_word_the_program_refuses),
    ("api.md with words for an unchecked key", api_with_words_for_an_unchecked_key),
    ("api.md with another minimum", api_with_another_minimum),
    ("api.md without a minimum", api_without_a_minimum),
    ("api.md with two key rows swapped", api_with_two_key_rows_swapped),
    ("api.md without the stream table", api_without_the_stream_table),
    ("api.md with an error message changed", api_with_an_error_message_changed),
    ("api.md without an error row", api_without_an_error_row),
    ("api.md without an Allow field", api_without_an_allow_field),
    ("api.md with another fallback body", api_with_another_fallback_body),
    ("api.md without the error table", api_without_the_error_table),
    ("api.md without the method row", api_without_the_method_row),
    ("api.md with a method row lacking a method", api_with_a_method_row_lacking_a_method),
    ("api.md with a method row naming another", api_with_a_method_row_naming_another),
    ("api.md without a method's section", api_without_a_method_section),
    ("api.md with a section for another method", api_with_a_section_for_another_method),
    ("api.md with other versions shown", api_with_other_versions_shown),
    ("api.md without a versions answer", api_without_a_versions_answer),
] + [
    (f"{file} with '{phrase.format('N')}' changed in one place",
     lambda d, file=file, phrase=phrase, above=above:
     limit_changed_in_one_place(d, file, phrase, above))
    for file, phrase, above in LIMIT_STATEMENTS
] + [
    ("api.md stating the limit nowhere", lambda d: limit_stated_nowhere(d, API)),
    ("openapi.yaml stating the limit nowhere", lambda d: limit_stated_nowhere(d, OPENAPI)),
    ("openapi.yaml without a property", openapi_without_a_property),
    ("openapi.yaml with a property doubled", openapi_with_a_property_doubled),
    ("openapi.yaml with a property the program has not",
     openapi_with_a_property_the_program_has_not),
    ("openapi.yaml with a property of another type", openapi_with_a_property_of_another_type),
    ("openapi.yaml without an allowed word", openapi_without_an_allowed_word),
    ("openapi.yaml with a word the program refuses", openapi_with_a_word_the_program_refuses),
    ("openapi.yaml with words for an unchecked key", openapi_with_words_for_an_unchecked_key),
    ("openapi.yaml with another minimum", openapi_with_another_minimum),
    ("openapi.yaml without minimums", openapi_without_minimums),
    ("openapi.yaml with two properties swapped", openapi_with_two_properties_swapped),
    ("openapi.yaml with an error message changed", openapi_with_an_error_message_changed),
    ("openapi.yaml without an error answer", openapi_without_an_error_answer),
    ("openapi.yaml with another Allow field", openapi_with_another_allow_field),
    ("openapi.yaml with method examples lacking one", openapi_with_method_examples_lacking_one),
    ("openapi.yaml with method examples naming another",
     openapi_with_method_examples_naming_another),
    ("openapi.yaml with a third answer form", openapi_with_a_third_answer_form),
    ("openapi.yaml without a request example", openapi_without_a_request_example),
    ("openapi.yaml with other versions", openapi_with_other_versions),
]


class DocumentCheck(unittest.TestCase):
    tables = api = openapi = None

    def run_check(self, tables, api, openapi):
        with tempfile.TemporaryDirectory() as scratch:
            paths = {}
            for name, text in (("tables.json", json.dumps(tables)), (API, api),
                               (OPENAPI, openapi)):
                paths[name] = os.path.join(scratch, name)
                with open(paths[name], "w", encoding="utf-8") as file:
                    file.write(text)
            result = subprocess.run([sys.executable, CHECK, paths["tables.json"], paths[API],
                                     paths[OPENAPI]], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, timeout=30)
        return result.returncode, result.stdout.replace(scratch + "/", "")

    def test_passes_the_documents_as_they_are(self):
        status, output = self.run_check(self.tables, self.api, self.openapi)
        self.assertEqual(status, 0, output)

    def test_fails_naming_the_line_and_the_right_value_for_each_drift(self):
        for name, case in CASES:
            with self.subTest(name):
                documents = Documents(self.tables, self.api, self.openapi)
                findings = case(documents)
                status, output = self.run_check(documents.tables,
                                                "\n".join(documents.lines[API]),
                                                "\n".join(documents.lines[OPENAPI]))
                self.assertNotIn("Traceback", output)
                self.assertEqual(status, 1, output)
                printed = output.split("\n")
                for file, line, fragments in findings:
                    self.assertTrue(any(text.startswith(f"{file}:{line}: ") and
                                        all(f in text for f in fragments) for text in printed),
                                    f"no line {file}:{line}: ... {' ... '.join(fragments)} in:\n"
                                    f"{output}")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    tool, api, openapi = sys.argv[1:]
    if tool.endswith(".json"):
        with open(tool, encoding="utf-8") as file:
            DocumentCheck.tables = json.load(file)
    else:
        DocumentCheck.tables = json.loads(subprocess.run([tool], check=True,
                                                         stdout=subprocess.PIPE,
                                                         timeout=30).stdout)
    with open(api, encoding="utf-8") as file:
        DocumentCheck.api = file.read()
    with open(openapi, encoding="utf-8") as file:
        DocumentCheck.openapi = file.read()
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
