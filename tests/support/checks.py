"""The checks of the Python tests: each check that fails is kept as "where: what", and report()
prints them at the end and gives the exit status. Safe to call from several threads.

A test puts this directory on its path and imports it:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
"""
import threading

_failures = []
_made = [0]
_lock = threading.Lock()
_each = [False]


def show_each():
    """From now on every check prints its line as it is made ("ok   ..." or "FAIL ...")."""
    _each[0] = True


def check(ok, where, what=None):
    """Counts a check and, when `ok` is false, keeps `where` with `what` (why it failed, as
    text). Returns `ok`, so that a case can stop where going on would only fail again."""
    line = where if what is None else f"{where}: {what}"
    with _lock:
        _made[0] += 1
        if not ok:
            _failures.append(line)
    if _each[0]:
        print(("ok   " if ok else "FAIL ") + line, flush=True)
    return ok


def fail(where, what=None):
    """A check that failed for a reason found elsewhere (an exception, a stray log line)."""
    return check(False, where, what)


def failed():
    """The failures so far, in the order they were found."""
    with _lock:
        return list(_failures)


def report(passed, limit=60):
    """Prints the failures (the first `limit` of them, with the count of the rest) or, when
    there are none, `passed`; returns the exit status."""
    found = failed()
    if not found:
        print(f"{passed} ({_made[0]} checks)")
        return 0
    if not _each[0]:
        for line in found[:limit]:
            print("FAIL", line)
        if len(found) > limit:
            print(f"... and {len(found) - limit} more")
    print(f"{len(found)} of {_made[0]} checks failed")
    return 1
