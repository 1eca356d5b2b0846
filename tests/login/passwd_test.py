"""stream-status-passwd on its own: the lines it writes, the file's mode and group, the atomic
replacement, and the refusals, which must leave the file byte-identical. Run as root (the file's
group is www-data)."""
import grp
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile

from passwd import check, finish, run, run_on_terminal

REALM = "Studio A@dev-1"


def digest_line(user, password, realm=REALM):
    return f"{user}:{realm}:{hashlib.sha256(f'{user}:{realm}:{password}'.encode()).hexdigest()}"


def sha512_crypt(password, salt):
    return subprocess.run(["openssl", "passwd", "-6", "-salt", salt, "-stdin"], input=password.encode(),
                          capture_output=True, check=True).stdout.decode().strip()


def left_alone(directory, path, before, what):
    check(open(path, "rb").read() == before, what + ": the file is byte-identical")
    check(sorted(os.listdir(directory)) == [os.path.basename(path)],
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
        ("no user", ["-i", "lighttpd"], "new\n", 2),
        ("an unknown option", ["-x", "lighttpd", "operator"], "new\n", 2),
    ]
    for what, args, stdin, expected in cases:
        with open(path, "wb") as users:
            users.write(before)
        status, err = run(["-f", path] + (["-r", REALM] if "-r" not in args else []) + args, stdin)
        check(status == expected and err.strip() != "", f"{what}: exit {status} ({err.strip()!r})")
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

    # nginx and metrics: SHA-512 crypt lines.
    for kind in ["nginx", "metrics"]:
        path = os.path.join(directory, kind)
        with open(path, "w") as users:
            users.write("viewer:$6$abc$def\n")
        status, _ = run(["-f", path, "-i", kind, "operator"], "pass word:1\n")
        lines = open(path).read().splitlines()
        hashed = lines[-1].split(":", 1)[1] if len(lines) == 2 else ""
        check(status == 0 and lines[0] == "viewer:$6$abc$def" and lines[1].startswith("operator:$6$")
              and sha512_crypt("pass word:1", hashed.split("$")[2]) == hashed,
              f"{kind}: USER:$6$... (openssl passwd -6) after the other lines")


def main():
    status, out = run(["--help"])
    check(status == 0, "--help exits 0")
    directory = tempfile.mkdtemp(prefix="stream-status-passwd.")
    try:
        for part in (refusals, writes):
            cases = os.path.join(directory, part.__name__)
            os.mkdir(cases)
            part(cases)
    finally:
        shutil.rmtree(directory)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
