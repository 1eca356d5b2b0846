#!/usr/bin/python3
"""Writes a test copy of a device configuration file: render_config.py SOURCE TARGET [FROM TO]...

Each FROM is an exact text of the device file, replaced by TO everywhere it occurs. A FROM the
file does not contain is an error, so a test cannot silently run the device's own paths after
the file changes. The FROM "+" appends TO as a line at the end.
"""
import sys


def main():
    source, target, *pairs = sys.argv[1:]
    if len(pairs) % 2:
        sys.exit("render_config.py: FROM without TO")
    with open(source) as f:
        text = f.read()
    for old, new in zip(pairs[::2], pairs[1::2]):
        if old == "+":
            text += new + "\n"
        elif old in text:
            text = text.replace(old, new)
        else:
            sys.exit(f"{source}: no {old!r} to replace")
    with open(target, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
