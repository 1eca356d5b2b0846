#!/usr/bin/env python3
"""Checks that a fenced block a document shows is what a real run printed, with a diff if not.

    shown_example.py DOCUMENT AFTER ACTUAL [--part] [--mask REGEX]

The block is the first fenced block after the line holding AFTER, but for a first line that
starts with "$ " (the command that printed it). Without --part the block must
equal ACTUAL (a file); with --part it must appear in it whole, and the diff is taken against the
stretch of ACTUAL most like it. Each --mask REGEX replaces what its first group matched by "…" on
both sides first (a time that differs between runs).
"""
import argparse
import difflib
import re
import sys


def shown_block(path, after):
    """The lines of the first fenced block after the line holding `after`, and its first line."""
    lines = open(path, encoding="utf-8").read().split("\n")
    start = next((n for n, line in enumerate(lines) if after in line), None)
    if start is None:
        sys.exit(f"{path}: no line holds {after!r}: the example has moved or its lead-in changed")
    fence = next((n for n in range(start + 1, len(lines)) if lines[n].startswith("```")), None)
    end = next((n for n in range(fence + 1, len(lines)) if lines[n].startswith("```")), None) \
        if fence is not None else None
    if end is None:
        sys.exit(f"{path}:{start + 1}: no fenced block follows {after!r}")
    if fence + 1 < end and lines[fence + 1].startswith("$ "):
        fence += 1
    return lines[fence + 1:end], fence + 2


def masked(lines, masks):
    def mask(line):
        for pattern in masks:
            line = re.sub(pattern, lambda m: m.group(0).replace(m.group(1), "…"), line)
        return line
    return [mask(line) for line in lines]


def closest_stretch(block, actual):
    """The stretch of `actual`, as long as `block`, most like it."""
    starts = [n for n, line in enumerate(actual) if line == block[0]] or range(len(actual))
    best = max(starts, key=lambda n: difflib.SequenceMatcher(
        None, block, actual[n:n + len(block)]).ratio())
    return actual[best:best + len(block)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("document")
    parser.add_argument("after")
    parser.add_argument("actual")
    parser.add_argument("--part", action="store_true")
    parser.add_argument("--mask", action="append", default=[])
    args = parser.parse_args()

    block, first_line = shown_block(args.document, args.after)
    block = masked(block, args.mask)
    actual = masked(open(args.actual, encoding="utf-8").read().rstrip("\n").split("\n"),
                    args.mask)
    if args.part:
        text = "\n".join(actual)
        if "\n".join(block) in text:
            return 0
        actual = closest_stretch(block, actual)
    elif block == actual:
        return 0
    diff = difflib.unified_diff(block, actual, f"{args.document} (shown)", "the real run",
                                lineterm="")
    print(f"{args.document}:{first_line}: the example is not what the real run printed:",
          *diff, sep="\n", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
