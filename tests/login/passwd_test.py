"""stream-status-passwd on its own: the lines it writes, the file's mode and group, the atomic
replacement, and the refusals, which must leave the file byte-identical; user names as text, the
line saying what changed, runs at once, and the temporary file. Run as root (the file's group is
www-data)."""
import fcntl
import grp
import hashlib
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import time

from passwd import check, finish, run, run_on_terminal, run_with, start

REALM = "Studio A@dev-1"
# User names a comparison as numbers would take for one and the same.
NUMBER_LOOKALIKES = ["1", "1.0", "01", "0x1", "1e0"]
# Pairs of runs started at once.
PAIRS = 20
# The commands that run after the temporary file is made, each made to fail in turn.
LATER_STEPS = ["chgrp", "chmod", "mv"]


def digest_line(user, password, realm=REALM):
    return f"{user}:{realm}:{hashlib.sha256(f'{user}:{realm}:{password}'.encode()).hexdigest()}"


def sha512_crypt(password, salt):
    return subprocess.run(["openssl", "passwd", "-6", "-salt", salt, "-stdin"], input=password.encode(),
                          capture_output=True, check=True).stdout.decode().strip()


def lock_of(path):
    return os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".lock")


def files_but_locks(directory):
    """The directory's files without the lock files the runs leave on purpose."""
    return sorted(name for name in os.listdir(directory) if not name.endswith(".lock"))


def left_alone(directory, path, before, what):
    check(open(path, "rb").read() == before, what + ": the file is byte-identical")
    check(files_but_locks(directory) == [os.path.basename(path)],
          what + ": no temporary file left")


def refusals(directory):
    path = os.path.join(directory, "users")
    before = (digest_line("operator", "old") + "\n" + digest_line("viewer", "v") + "\n").encode()
    # (what, arguments, standard input, exit status)
    cases = [
        ("an empty password", ["-i", "lighttpd", "operator"], "\n", 1),
        ("no password at all", ["-i", "lighttpd", "operator"], "", 1),
        ("a user with ':'", ["-i", "lighttpd", "op:erator"], "new\n", 1),
        ("an empty user", ["-i", "lighttpd", ""], "new\n", 1),
        ("a user with a line break", ["-i", "lighttpd", "op\nerator"], "new\n", 1),
        ("a realm with ':'", ["-i", "-r", "a:b", "lighttpd", "operator"], "new\n", 1),
        ("a realm with a quote", ["-i", "-r", 'a"b', "lighttpd", "operator"], "new\n", 1),
        ("removing a user with no line", ["-d", "lighttpd", "nobody"], "", 1),
        ("no terminal and no -i", ["lighttpd", "operator"], "new\nnew\n", 1),
        ("an unknown kind", ["-i", "apache", "operator"], "new\n", 2),
        # /metrics takes the scraper's certificate: no login file of its own any more.
        ("the scrape login's former kind", ["-i", "metrics", "prometheus"], "new\n", 2),
        ("no user", ["-i", "lighttpd"], "new\n", 2),
        ("an unknown option", ["-x", "lighttpd", "operator"], "new\n", 2),
    ]
    for what, args, stdin, expected in cases:
        with open(path, "wb") as users:
            users.write(before)
        status, out, err = run_with(["-f", path] + (["-r", REALM] if "-r" not in args else []) + args,
                                    stdin)
        check(status == expected and err.strip() != "", f"{what}: exit {status} ({err.strip()!r})")
        check(out == "", f"{what}: nothing on standard output ({out!r})")
        left_alone(directory, path, before, what)
    # On a terminal: a confirmation that differs, and an empty password typed twice.
    for what, answers in [("a mistyped confirmation", ["secret", "secrte"]),
                          ("an empty password on a terminal", ["", ""])]:
        with open(path, "wb") as users:
            users.write(before)
        status, err = run_on_terminal(["-f", path, "-r", REALM, "lighttpd", "operator"], answers)
        check(status == 1, f"{what}: exit {status} ({err.strip()!r})")
        left_alone(directory, path, before, what)
    # No file to remove from, and no directory to write in.
    missing = os.path.join(directory, "absent", "users")
    status, _ = run(["-f", missing, "-i", "nginx", "operator"], "new\n")
    check(status == 1 and not os.path.exists(os.path.dirname(missing)),
          f"a missing directory: exit {status}, nothing made")
    # A directory where the users file should be: renamed over it, the file would land inside.
    taken = os.path.join(directory, "a directory")
    os.mkdir(taken)
    status, _ = run(["-f", taken, "-i", "nginx", "operator"], "new\n")
    check(status == 1 and os.listdir(taken) == [] and
          files_but_locks(directory) == sorted(["users", "a directory"]),
          f"a directory as the users file is refused, nothing written in it (exit {status})")


def writes(directory):
    www_data = grp.getgrnam("www-data").gr_gid
    path = os.path.join(directory, "users")

    # A new file: one line, mode 640, group www-data.
    status, _ = run(["-f", path, "-r", REALM, "-i", "lighttpd", "operator"], "first pass\n")
    info = os.stat(path)
    check(status == 0 and open(path).read() == digest_line("operator", "first pass") + "\n",
          "lighttpd: a new file holds USER:REALM:sha256(USER:REALM:PASSWORD)")
    check(stat.S_IMODE(info.st_mode) == 0o640 and info.st_uid == 0 and info.st_gid == www_data,
          f"the file is 640 root:www-data ({stat.S_IMODE(info.st_mode):o} {info.st_uid}:{info.st_gid})")

    # Replacing: USER's line takes the place of USER's first line, USER's other lines (an older
    # realm) go, every other line stays as it was; the file is a new one, renamed over the old.
    others = ["viewer:Studio A@dev-1:" + "0" * 64, "operatorx:x:" + "1" * 64, "# a comment"]
    with open(path, "w") as users:
        users.write("\n".join([others[0], digest_line("operator", "old"), others[1],
                               digest_line("operator", "older", "old realm"), others[2]]) + "\n")
    os.chmod(path, 0o644)
    inode = os.stat(path).st_ino
    status, _ = run(["-f", path, "-r", REALM, "-i", "lighttpd", "operator"], "new one\nignored\n")
    lines = open(path).read().splitlines()
    check(status == 0 and lines == [others[0], digest_line("operator", "new one"), others[1],
                                    others[2]],
          "a change replaces USER's line in place and keeps every other line")
    check(os.stat(path).st_ino != inode and stat.S_IMODE(os.stat(path).st_mode) == 0o640,
          "a change renames a new 640 file over the old one")

    # On a terminal, both answers agreeing.
    status, err = run_on_terminal(["-f", path, "-r", REALM, "lighttpd", "operator"],
                                  ["typed twice", "typed twice"])
    check(status == 0 and digest_line("operator", "typed twice") in open(path).read().splitlines(),
          f"a password typed twice on a terminal is written (exit {status}, {err.strip()!r})")

    # -d removes USER's lines and nothing else.
    status, _ = run(["-f", path, "-d", "lighttpd", "operator"])
    check(status == 0 and open(path).read().splitlines() == others, "-d removes USER's line")

    # nginx: SHA-512 crypt lines.
    for kind in ["nginx"]:
        path = os.path.join(directory, kind)
        with open(path, "w") as users:
            users.write("viewer:$6$abc$def\n")
        status, _ = run(["-f", path, "-i", kind, "operator"], "pass word:1\n")
        lines = open(path).read().splitlines()
        hashed = lines[-1].split(":", 1)[1] if len(lines) == 2 else ""
        check(status == 0 and lines[0] == "viewer:$6$abc$def" and lines[1].startswith("operator:$6$")
              and sha512_crypt("pass word:1", hashed.split("$")[2]) == hashed,
              f"{kind}: USER:$6$... (openssl passwd -6) after the other lines")


def names_as_text(directory):
    path = os.path.join(directory, "users")
    lines = {name: digest_line(name, "pass " + name) for name in NUMBER_LOOKALIKES}
    for name in NUMBER_LOOKALIKES:
        status, out, err = run_with(["-f", path, "-r", REALM, "-i", "lighttpd", name],
                                    f"pass {name}\n")
        check(status == 0 and out == f"added {name} to {path}\n",
              f"'{name}' is added as a user of its own ({out.strip()!r}, {err.strip()!r})")
    all_lines = [lines[name] for name in NUMBER_LOOKALIKES]
    check(open(path).read().splitlines() == all_lines,
          f"the {len(NUMBER_LOOKALIKES)} names make {len(NUMBER_LOOKALIKES)} lines")
    for name in NUMBER_LOOKALIKES:
        with open(path, "w") as users:
            users.write("\n".join(all_lines) + "\n")
        status, _ = run(["-f", path, "-d", "lighttpd", name])
        check(status == 0 and open(path).read().splitlines() == [
            lines[other] for other in NUMBER_LOOKALIKES if other != name],
              f"removing '{name}' leaves every other name")
        with open(path, "w") as users:
            users.write("\n".join(all_lines) + "\n")
        status, _ = run(["-f", path, "-r", REALM, "-i", "lighttpd", name], "new\n")
        check(status == 0 and open(path).read().splitlines() == [
            digest_line(other, "new") if other == name else lines[other]
            for other in NUMBER_LOOKALIKES], f"a new password for '{name}' changes its line alone")


def reports(directory):
    path = os.path.join(directory, "users")
    # (what, arguments, standard input, the line printed), run in turn on one file.
    cases = [
        ("a new user", ["-r", REALM, "-i", "lighttpd", "operator"], "one\n",
         f"added operator to {path}"),
        ("a new password", ["-r", REALM, "-i", "lighttpd", "operator"], "two\n",
         f"changed the password of operator in {path}"),
        ("a removal", ["-d", "lighttpd", "operator"], "", f"removed operator from {path}"),
    ]
    for what, args, stdin, line in cases:
        status, out, err = run_with(["-f", path] + args, stdin)
        check(status == 0 and out == line + "\n",
              f"{what} prints one line saying so: exit {status}, {out!r} ({err.strip()!r})")
    # With standard output closed (>&-), as from a script that wants no output: each change is
    # made, and says so with its status.
    for what, args, stdin, line in cases:
        before = open(path).read() if os.path.exists(path) else ""
        status, _, err = run_with(["-f", path] + args, stdin, stdout_closed=True)
        check(status == 0 and open(path).read() != before,
              f"{what} with standard output closed: exit {status} ({err.strip()!r})")


def runs_at_once(directory):
    path = os.path.join(directory, "users")
    both = 0
    for pair in range(PAIRS):
        with open(path, "w") as users:
            users.write(digest_line("operator", "old") + "\n")
        # One run adds a user while the other changes the password of the one there.
        runs = [start(["-f", path, "-r", REALM, "-i", "lighttpd", user], password + "\n")
                for user, password in [(f"user{pair}", "added"), ("operator", "changed")]]
        statuses = [process.wait(timeout=60) for process in runs]
        for process in runs:
            process.stdout.close()
            process.stderr.close()
        lines = sorted(open(path).read().splitlines())
        expected = sorted([digest_line("operator", "changed"), digest_line(f"user{pair}", "added")])
        both += statuses == [0, 0] and lines == expected
    check(both == PAIRS, f"{both} of {PAIRS} pairs of runs at once both took effect")
    check(sorted(os.listdir(directory)) == [".users.lock", "users"],
          "runs at once leave no other file than the lock")


def temporary_file(directory, stubs):
    path = os.path.join(directory, "users")
    with open(path, "w") as users:
        users.write(digest_line("operator", "old") + "\n")
    nowhere = os.path.join(directory, "no such directory")
    status, _, err = run_with(["-f", path, "-r", REALM, "-i", "lighttpd", "operator"], "new\n",
                              {"TMPDIR": nowhere})
    check(status == 0 and open(path).read() == digest_line("operator", "new") + "\n",
          f"with TMPDIR pointing nowhere the change is made (exit {status}, {err.strip()!r})")
    before = open(path, "rb").read()
    for step in LATER_STEPS:
        failing = os.path.join(stubs, step)
        os.makedirs(failing)
        with open(os.path.join(failing, step), "w") as command:
            command.write("#!/bin/sh\necho \"$0: refused for the test\" >&2\nexit 1\n")
        os.chmod(os.path.join(failing, step), 0o755)
        status, out, err = run_with(["-f", path, "-r", REALM, "-i", "lighttpd", "operator"],
                                    "newer\n", {"PATH": failing + ":" + os.environ["PATH"]})
        check(status == 1 and out == "" and err.strip() != "",
              f"a failing {step} after the temporary file was made: exit {status} ({err.strip()!r})")
        left_alone(directory, path, before, f"a failing {step}")


def flock_stub(stubs):
    """A flock first on PATH that records its arguments and waits 1 s where it is asked for 60,
    so that the wait the command asks for is checked without waiting it out; returns (the
    environment to run with, the record's path)."""
    where = os.path.join(stubs, "flock")
    os.makedirs(where)
    record = os.path.join(where, "arguments")
    with open(os.path.join(where, "flock"), "w") as stub:
        stub.write(f"""#!/bin/sh
printf '%s\\n' "$*" >>'{record}'
if [ "$1" = -w ] && [ "$2" = 60 ]; then shift 2; set -- -w 1 "$@"; fi
exec '{shutil.which("flock")}' "$@"
""")
    os.chmod(os.path.join(where, "flock"), 0o755)
    return {"PATH": where + ":" + os.environ["PATH"]}, record


def held_as_nobody(path):
    """A process of user nobody holding flock on `path` until its standard input closes,
    started once the lock is held."""
    holder = subprocess.Popen(
        ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable, "-c",
         "import fcntl, os, sys\n"
         f"fcntl.flock(os.open({path!r}, os.O_RDONLY), fcntl.LOCK_EX)\n"
         "print('held', flush=True)\nsys.stdin.read()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    check(holder.stdout.readline() == "held\n", f"nobody holds a lock on {path}")
    return holder


def release(holder):
    holder.stdin.close()
    holder.wait(timeout=30)
    holder.stdout.close()


# Lock files a run must refuse, each made in place of the lock: (what, how it is made).
REFUSED_LOCKS = [
    ("a symlink to the users file", lambda lock, path: os.symlink(path, lock)),
    ("a symlink to nowhere", lambda lock, path: os.symlink(lock + ".made", lock)),
    ("a file of nobody's", lambda lock, path: (open(lock, "w").close(),
                                               os.chown(lock, pwd.getpwnam("nobody").pw_uid, 0),
                                               os.chmod(lock, 0o600))),
    ("a file others may open", lambda lock, path: (open(lock, "w").close(),
                                                   os.chmod(lock, 0o644))),
    ("a directory", lambda lock, path: os.mkdir(lock)),
]


def locks(directory, stubs):
    path = os.path.join(directory, "users")
    lock = lock_of(path)
    stubbed, record = flock_stub(stubs)
    change = ["-f", path, "-r", REALM, "-i", "lighttpd", "operator"]
    # Anyone may open the directory: nobody's lock on it holds no change up.
    os.chmod(os.path.dirname(directory), 0o755)
    os.chmod(directory, 0o755)
    with open(path, "w") as users:
        users.write(digest_line("operator", "old") + "\n")
    holder = held_as_nobody(directory)
    try:
        status, _, err = run_with(change, "new\n", stubbed)
        check(status == 0 and open(path).read() == digest_line("operator", "new") + "\n",
              f"nobody holding the directory's lock: the change is made (exit {status}, "
              f"{err.strip()!r})")
    finally:
        release(holder)
    info = os.lstat(lock) if os.path.lexists(lock) else None
    check(info is not None and stat.S_ISREG(info.st_mode) and
          stat.S_IMODE(info.st_mode) == 0o600 and info.st_uid == 0,
          "the lock is a 600 file of root's")
    check(open(record).read().splitlines() == ["-w 60 9"],
          "the lock is waited for a minute (flock -w 60)")

    # Another run holding the lock: the wait, cut to 1 s by the stub, runs out; nothing changes.
    before = open(path, "rb").read()
    with open(lock) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        started = time.monotonic()
        status, out, err = run_with(change, "newer\n", stubbed)
        waited = time.monotonic() - started
    check(status == 1 and out == "" and "a minute" in err and waited >= 1,
          f"a lock held by another run: refused after the wait ({waited:.1f} s, exit {status}, "
          f"{err.strip()!r})")
    left_alone(directory, path, before, "a lock held by another run")

    for what, make in REFUSED_LOCKS:
        (os.rmdir if os.path.isdir(lock) and not os.path.islink(lock) else os.remove)(lock)
        make(lock, path)
        status, out, err = run_with(change, "newest\n", stubbed)
        check(status == 1 and out == "" and err.strip() != "",
              f"a lock that is {what}: refused (exit {status}, {err.strip()!r})")
        check(open(path, "rb").read() == before and not os.path.lexists(lock + ".made"),
              f"a lock that is {what}: nothing changed or made")


def main():
    status, out = run(["--help"])
    check(status == 0, "--help exits 0")
    directory = tempfile.mkdtemp(prefix="stream-status-passwd.")
    try:
        for part in (refusals, writes, names_as_text, reports, runs_at_once):
            cases = os.path.join(directory, part.__name__)
            os.mkdir(cases)
            part(cases)
        cases = os.path.join(directory, "temporary_file")
        os.mkdir(cases)
        temporary_file(cases, os.path.join(directory, "stubs"))
        cases = os.path.join(directory, "locks")
        os.mkdir(cases)
        locks(cases, os.path.join(directory, "stubs"))
    finally:
        shutil.rmtree(directory)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
