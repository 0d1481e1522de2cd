"""Running the external tools the release programs use, said once.

  run     a step of the program: its output goes to the log, and a tool
          that fails stops the program with Refused, one line that names
          what failed and where the log is
  query   a question to a tool (nothing changed, no log): its finished
          process, output captured, whatever its status
  output  what a query prints, or None when the tool fails"""

import os
import subprocess


class Refused(Exception):
    """Stops the program; its text is the one line the user sees."""


class NothingToDo(Exception):
    """Ends a stage that has nothing to do, saying why on one line: its
    progress ends with it, and when `lacks` is set (what the release is
    without, "no container image"), standard output says that too."""

    def __init__(self, reason, lacks=None):
        super().__init__(reason)
        self.reason, self.lacks = reason, lacks


def run(command, log, what, *, cwd=None, env=None, stdin=None, capture=False, check=True):
    """Runs `command` (a list of str or bytes) with its output appended to
    `log`, or captured and returned when `capture` is set (its errors still
    go to the log). Standard input is `stdin` (bytes), else nothing.
    When it fails: Refused("<what> failed; log: <log>"), or, with
    check=False, the completed process."""
    with open(log, "ab") as written:
        written.write(b"$ " + b" ".join(os.fsencode(word) for word in command) + b"\n")
        written.flush()
        result = subprocess.run(command, cwd=cwd, env=env, check=False, input=stdin,
                                stdin=None if stdin is not None else subprocess.DEVNULL,
                                stdout=subprocess.PIPE if capture else written,
                                stderr=written)
    if check and result.returncode != 0:
        raise Refused("%s failed; log: %s" % (what, log))
    return result.stdout if capture and check else result


def query(command, *, stdin=None, **kwargs):
    """The finished process of `command`, its output and errors captured;
    standard input `stdin` (bytes), else nothing."""
    return subprocess.run(command, input=stdin, capture_output=True, check=False,
                          stdin=None if stdin is not None else subprocess.DEVNULL, **kwargs)


def output(command, **kwargs):
    """What a query prints, or None when it fails."""
    result = query(command, **kwargs)
    return result.stdout if result.returncode == 0 else None


def last_line(result):
    """The last line a finished tool wrote to its standard error."""
    lines = result.stderr.decode(errors="replace").strip().splitlines()
    return lines[-1] if lines else "status %d" % result.returncode
