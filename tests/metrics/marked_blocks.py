#!/usr/bin/env python3
"""Prints the sh blocks of a document marked <!-- monitoring-test: NAME ... --> for NAME, in
order, with each FROM=TO replacement applied (only those the document itself names).

  marked_blocks.py DOCUMENT NAME [FROM=TO ...]

Fails when no block is marked for NAME, or when a replacement matches nothing."""
import re
import sys

document, name, *replacements = sys.argv[1:]
text = open(document).read()
blocks = [body for names, body in
          re.findall(r"<!-- monitoring-test: ([^>]*?) -->\n```sh\n(.*?)```", text, re.S)
          if name in names.split()]
if not blocks:
    sys.exit(f"{document}: no block marked for {name}")
script = "".join(blocks)
for replacement in replacements:
    old, new = replacement.split("=", 1)
    if old not in script:
        sys.exit(f"{document}: the {name} blocks hold no {old}")
    script = script.replace(old, new)
print(script, end="")
