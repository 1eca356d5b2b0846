"""Logins made with stream-status-passwd, through the real servers of the device configurations
(lighttpd with Digest SHA-256, nginx with Basic): add -> 200, change -> old password 401 and new
200, a mistyped confirmation -> file unchanged and the login as it was, remove -> 401; the test's
own user keeps working throughout.

Arguments: NAME=AUTH:HTTPS_PORT:USERS_FILE:KIND, one per server. Environment: CA_CERT, REALM
(lighttpd's), TEST_USER and TEST_PASSWORD (the user the stage made)."""
import os
import subprocess
import sys

from passwd import check, finish, run, run_on_terminal

BODY = '{"apiVersion":"1.0","context":"login","method":"getAllStreams"}'
USER = "owner"


def status_of(auth, port, user, password):
    """The HTTP status of a logged-in API call (curl speaks Digest SHA-256 when it is offered)."""
    done = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
         "--cacert", os.environ["CA_CERT"], f"--{auth}", "-u", f"{user}:{password}",
         "-H", "Content-Type: application/json", "--data", BODY,
         f"https://127.0.0.1:{port}/api/stream-status.cgi"],
        capture_output=True, timeout=30)
    return done.stdout.decode()


def server(name, auth, port, users, kind):
    realm = ["-r", os.environ["REALM"]] if kind == "lighttpd" else []
    command = ["-f", users, *realm]
    test_user, test_password = os.environ["TEST_USER"], os.environ["TEST_PASSWORD"]

    def expect(password, wanted, what):
        got = status_of(auth, port, USER, password)
        check(got == wanted, f"{name}: {what}: {got}")

    expect("first secret", "401", "before the user exists")
    status, err = run(command + ["-i", kind, USER], "first secret\n")
    check(status == 0, f"{name}: add (exit {status} {err.strip()!r})")
    expect("first secret", "200", "after add")

    status, err = run(command + ["-i", kind, USER], "second secret\n")
    check(status == 0, f"{name}: change (exit {status} {err.strip()!r})")
    expect("first secret", "401", "the old password after the change")
    expect("second secret", "200", "the new password after the change")

    before = open(users, "rb").read()
    status, err = run_on_terminal(command + [kind, USER], ["third secret", "thrid secret"])
    check(status == 1 and open(users, "rb").read() == before,
          f"{name}: a mistyped confirmation writes nothing (exit {status} {err.strip()!r})")
    expect("second secret", "200", "the password after the mistyped change")
    expect("third secret", "401", "the mistyped password")

    status, err = run(command + ["-d", kind, USER])
    check(status == 0, f"{name}: remove (exit {status} {err.strip()!r})")
    expect("second secret", "401", "after remove")
    got = status_of(auth, port, test_user, test_password)
    check(got == "200", f"{name}: the stage's own user throughout: {got}")


def main():
    for argument in sys.argv[1:]:
        name, spec = argument.split("=", 1)
        auth, port, users, kind = spec.split(":", 3)
        server(name, auth, port, users, kind)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
