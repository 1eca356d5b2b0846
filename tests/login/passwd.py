"""Running stream-status-passwd as a person or a script would, for the login tests."""
import os
import pty
import select
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMMAND = os.path.join(ROOT, "tools", "stream-status-passwd", "stream-status-passwd")

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import checks  # noqa: E402
from checks import check  # noqa: E402,F401 (the login tests take it from here)

# The login tests are short: every check says how it went as it is made.
checks.show_each()


def finish():
    """Prints the verdict; returns the exit status."""
    return checks.report("all passed")


def run(args, stdin=""):
    """Runs the command with `stdin` as standard input (not a terminal); returns (status, stderr)."""
    status, _, err = run_with(args, stdin)
    return status, err


def run_with(args, stdin="", env=None, stdout_closed=False):
    """As run(), with `env` added to the environment, standard output closed if asked; returns
    (status, stdout, stderr)."""
    done = subprocess.run([COMMAND, *args], input=stdin.encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=30,
                          env=None if env is None else {**os.environ, **env},
                          preexec_fn=(lambda: os.close(1)) if stdout_closed else None)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def start(args, stdin=""):
    """Starts the command with `stdin` written to it and closed, for runs at once; returns the
    process (its output in pipes)."""
    process = subprocess.Popen([COMMAND, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    process.stdin.write(stdin.encode())
    process.stdin.close()
    return process


def run_on_terminal(args, answers):
    """Runs the command with a terminal as standard input, typing each of `answers` after the
    prompt for it (the password, then its confirmation); returns (status, stderr)."""
    master, slave = pty.openpty()
    process = subprocess.Popen([COMMAND, *args], stdin=slave, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    os.close(slave)
    prompts = ["Password for", "Again:"]
    seen = b""
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([process.stderr], [], [], 0.5)
            if ready:
                chunk = os.read(process.stderr.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
            while prompts and prompts[0].encode() in seen:
                os.write(master, (answers.pop(0) + "\n").encode())
                seen = seen.split(prompts.pop(0).encode(), 1)[1]
            if process.poll() is not None and not ready:
                break
        status = process.wait(timeout=max(1, deadline - time.monotonic()))
        seen += process.stderr.read()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)
    return status, seen.decode(errors="replace")
