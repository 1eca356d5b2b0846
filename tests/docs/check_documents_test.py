#!/usr/bin/env python3
"""The document check is red for each kind of drift: a change to the program's tables that the
documents do not follow, and a document edited alone.

    check_documents_test.py PROGRAM_TABLES API_MD OPENAPI_YAML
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


def seventeenth_key(tables):
    tables["stream_keys"].append({"key": "ssrc", "type": "integer", "minimum": 0})


def body_limit_512(tables):
    tables["body_limit"] = 512


def third_method(tables):
    tables["methods"].append("getStreamCount")


def new_mime_word(tables):
    next(k for k in tables["stream_keys"] if k["key"] == "mime")["values"].append("video/x-av1")


def new_error(tables):
    tables["errors"].append({"status": 503, "allow": None, "code": 2108, "message": "Busy"})


# (name, change to the tables, the document and line fragment the failure must name)
TABLE_CHANGES = [
    ("a 17th stream property", seventeenth_key, "`ssrc`"),
    ("a body limit of 512 bytes", body_limit_512, "body limit of 512 bytes"),
    ("a third method", third_method, "`getStreamCount`"),
    ("an allowed word added to a check", new_mime_word, "`video/x-av1`"),
    ("an error added to the table", new_error, "2108"),
]

# (name, document, text replaced, its replacement, what the failure must name)
DOCUMENT_EDITS = [
    ("api.md without a stream key", "api", "| `user_agent` | string | |\n", "", "`user_agent`"),
    ("api.md with a key of another type", "api", "| `encrypted` | boolean | |",
     "| `encrypted` | string | |", "`encrypted`"),
    ("api.md without an allowed word", "api", "`audio/x-raw`, ", "", "`audio/x-raw`"),
    ("api.md with a word the program refuses", "api", "`TCP`, `UDP`", "`TCP`, `UDP`, `SCTP`",
     "`SCTP`"),
    ("api.md with an error message changed", "api", "| 2101 | Invalid JSON |",
     "| 2101 | Invalid JSON body |", '"Invalid JSON body"'),
    ("api.md without an error row", "api", "| 2102 | Method not supported |", "| 2109 | Gone |",
     "2102"),
    ("api.md with the limit changed in one place", "api", "at most 256 bytes",
     "at most 265 bytes", "'at most 265 bytes'"),
    ("api.md without a method's section", "api", "## getSupportedVersions\n",
     "## Supported versions\n", "getSupportedVersions"),
    ("openapi.yaml without a stream key", "openapi", "        user_agent: {type: string}\n", "",
     "`user_agent`"),
    ("openapi.yaml without an allowed word", "openapi", "{enum: [TCP, UDP]}", "{enum: [TCP]}",
     "`UDP`"),
    ("openapi.yaml with an error message changed", "openapi",
     "{const: Method not supported}", "{const: Method not allowed}", '"Method not allowed"'),
    ("openapi.yaml with the limit changed", "openapi", "At most 256 bytes", "At most 1024 bytes",
     "'At most 1024 bytes'"),
]


class DocumentCheck(unittest.TestCase):
    tables = api = openapi = None

    def run_check(self, tables, api, openapi):
        with tempfile.TemporaryDirectory() as scratch:
            paths = {}
            for name, text in (("tables.json", json.dumps(tables)), ("api.md", api),
                               ("openapi.yaml", openapi)):
                paths[name] = os.path.join(scratch, name)
                with open(paths[name], "w", encoding="utf-8") as file:
                    file.write(text)
            result = subprocess.run([sys.executable, CHECK, paths["tables.json"], paths["api.md"],
                                     paths["openapi.yaml"]], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, timeout=30)
        return result.returncode, result.stdout.replace(scratch + "/", "")

    def test_passes_the_documents_as_they_are(self):
        status, output = self.run_check(self.tables, self.api, self.openapi)
        self.assertEqual(status, 0, output)

    def test_fails_naming_the_line_for_each_change_to_the_tables(self):
        for name, change, named in TABLE_CHANGES:
            with self.subTest(name):
                tables = copy.deepcopy(self.tables)
                change(tables)
                status, output = self.run_check(tables, self.api, self.openapi)
                self.assertEqual(status, 1, output)
                self.assertRegex(output, r"(?m)^(api\.md|openapi\.yaml):\d+: .*" +
                                 re.escape(named), output)

    def test_fails_naming_the_line_for_each_document_edited_alone(self):
        for name, document, old, new, named in DOCUMENT_EDITS:
            with self.subTest(name):
                texts = {"api": self.api, "openapi": self.openapi}
                self.assertIn(old, texts[document], "the edit no longer applies")
                texts[document] = texts[document].replace(old, new, 1)
                status, output = self.run_check(self.tables, texts["api"], texts["openapi"])
                self.assertEqual(status, 1, output)
                file = "api.md" if document == "api" else "openapi.yaml"
                self.assertRegex(output, rf"(?m)^{re.escape(file)}:\d+: .*" + re.escape(named),
                                 output)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    tool, api, openapi = sys.argv[1:]
    DocumentCheck.tables = json.loads(subprocess.run([tool], check=True, stdout=subprocess.PIPE,
                                                     timeout=30).stdout)
    with open(api, encoding="utf-8") as file:
        DocumentCheck.api = file.read()
    with open(openapi, encoding="utf-8") as file:
        DocumentCheck.openapi = file.read()
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
