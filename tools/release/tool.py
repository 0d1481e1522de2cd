"""Running the external tools a release is made with, and stopping it.

Every tool's output goes to a log; a tool that fails stops the release
with one line that names what failed and where the log is."""

import os
import subprocess


class Refused(Exception):
    """Stops the release; its text is the one line the user sees."""


def run(command, log, what, *, cwd=None, env=None, stdin=None, capture=False, check=True):
    """Runs `command` (a list of str or bytes) with its output appended to
    `log`, or captured and returned when `capture` is set (its errors still
    go to the log). Standard input is `stdin` (bytes), else nothing.
    When it fails: Refused("<what> failed; log: <log>"), or, with
    check=False, the completed process."""
    with open(log, "ab") as written:
        written.write(b"$ " + b" ".join(os.fsencode(word) for word in command) + b"\n")
        written.flush()
        result = subprocess.run(command, cwd=cwd, env=env, check=False,
                                input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                                stdout=subprocess.PIPE if capture else written,
                                stderr=written)
    if check and result.returncode != 0:
        raise Refused("%s failed; log: %s" % (what, log))
    return result.stdout if capture and check else result


def output(command, **kwargs):
    """What a query (no log, nothing changed) prints, or None when it fails."""
    result = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL,
                            check=False, **kwargs)
    return result.stdout if result.returncode == 0 else None
