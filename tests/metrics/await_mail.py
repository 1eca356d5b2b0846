#!/usr/bin/env python3
"""Waits until the mails in the mailbox MBOX with STATUS (firing or resolved) in their subject
are exactly the EXPECTED ones, each ALERTNAME:INSTANCE (Alertmanager's default subject names
the group's labels, here the alert and the device); fails at once on one not expected, and after
SECONDS when some never arrive.

  await_mail.py MBOX STATUS SECONDS EXPECTED..."""
import mailbox
import re
import sys
import time

SUBJECT = re.compile(r"^\[(FIRING|RESOLVED)(?::\d+)?\] (\S+) (\S+)")


def subjects(path):
    try:
        box = mailbox.mbox(path, create=False)
    except (FileNotFoundError, mailbox.NoSuchMailboxError):
        return []
    try:
        return [str(message["Subject"] or "") for message in box]
    finally:
        box.close()


def main():
    path, status, seconds, *expected = sys.argv[1:]
    expected = set(expected)
    deadline = time.monotonic() + float(seconds)
    while True:
        got = set()
        for subject in subjects(path):
            match = SUBJECT.match(" ".join(subject.split()))
            if match and match[1] == status.upper():
                got.add(f"{match[2]}:{match[3]}")
        unexpected = got - expected
        if unexpected:
            sys.exit(f"{status} mail nobody should get: {sorted(unexpected)}")
        if got == expected:
            print(f"{len(got)} {status} mails, as expected: {sorted(got)}")
            return
        if time.monotonic() > deadline:
            sys.exit(f"after {seconds} s, {status} mail missing: {sorted(expected - got)}; "
                     f"subjects: {subjects(path)}")
        time.sleep(0.5)


main()
