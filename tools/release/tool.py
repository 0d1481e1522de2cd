"""Running the external tools the release programs use, said once.

  run     a step of the program: its output goes to the log, and a tool
          that fails stops the program with Refused, one line that names
          what failed and where the log is
  query   a question to a tool (nothing changed, no log): its finished
          process, output captured, whatever its status
  output  what a query prints, or None when the tool fails

Each tool runs in a process group of its own, and is known while it runs:
when the program is stopped (stop_tools), every tool under way is ended,
with whatever it started, and none starts after."""

import os
import signal
import subprocess
import threading
import time

# How long a tool that is told to end may take before it is killed.
END_SECONDS = 3

_running = set()  # the tools under way (Popen)
_guard = threading.Lock()
_stopping = threading.Event()


class Refused(Exception):
    """Stops the program; its text is the one line the user sees."""


class NothingToDo(Exception):
    """Ends a stage that has nothing to do, saying why on one line: its
    progress ends with it, and when `lacks` is set (what the release is
    without, "no container image"), standard output says that too."""

    def __init__(self, reason, lacks=None):
        super().__init__(reason)
        self.reason, self.lacks = reason, lacks


class Stopped(BaseException):
    """What a tool started after the program was told to stop raises: no
    stage goes on (a BaseException, so that no refusal handler takes it)."""


def _finished(command, data=None, timeout=None, watch=None, **kwargs):
    """subprocess.run(command, ...) in a process group of its own, known
    while it runs; its standard input `data` (bytes), else nothing. One
    that takes longer than `timeout` seconds is ended, and TimeoutExpired
    raised, as subprocess.run does. With `watch`, each piece of its
    standard output is handed to watch(bytes) as it comes."""
    with _guard:
        if _stopping.is_set():
            raise Stopped()
        process = subprocess.Popen(command, process_group=0, stdin=subprocess.DEVNULL
                                   if data is None else subprocess.PIPE, **kwargs)
        _running.add(process)
    # A tool that the program is stopped while waiting for stays known, so
    # that stop_tools ends it.
    try:
        if watch:  # (a tool that reads no standard input)
            with process.stdout:
                for piece in iter(lambda: os.read(process.stdout.fileno(), 65536), b""):
                    watch(piece)
            out, err = None, None
            process.wait(timeout)
        else:
            out, err = process.communicate(data, timeout)
    except subprocess.TimeoutExpired:
        _signal_group(process, signal.SIGKILL)
        process.communicate()
        with _guard:
            _running.discard(process)
        raise
    with _guard:
        _running.discard(process)
    return subprocess.CompletedProcess(command, process.returncode, out, err)


def stop_tools():
    """Ends every tool under way and what each started (their process
    groups): TERM, then KILL for those that are still there after
    END_SECONDS. No tool starts after."""
    with _guard:
        _stopping.set()
        running = list(_running)
    for process in running:
        _signal_group(process, signal.SIGTERM)
    deadline = time.monotonic() + END_SECONDS
    for process in running:
        try:
            process.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        _signal_group(process, signal.SIGKILL)  # what the tool started, too
        try:
            process.wait(END_SECONDS)
        except subprocess.TimeoutExpired:
            pass


def _signal_group(process, number):
    try:
        os.killpg(process.pid, number)
    except OSError:
        pass  # gone already


def stopping():
    return _stopping.is_set()


def run(command, log, what, *, cwd=None, env=None, stdin=None, capture=False, check=True,
        pass_fds=(), watch=None):
    """Runs `command` (a list of str or bytes) with its output appended to
    `log`, or captured and returned when `capture` is set, or handed to
    `watch` as it comes (its errors still go to the log). Standard input
    is `stdin` (bytes), else nothing. When it fails: Refused("<what>
    failed; log: <log>"), or, with check=False, the completed process."""
    with open(log, "ab") as written:
        written.write(b"$ " + b" ".join(os.fsencode(word) for word in command) + b"\n")
        written.flush()
        result = _finished(command, stdin, cwd=cwd, env=env, pass_fds=pass_fds, watch=watch,
                           stdout=subprocess.PIPE if capture or watch else written,
                           stderr=written)
    if check and result.returncode != 0:
        raise Refused("%s failed; log: %s" % (what, log))
    return result.stdout if capture and check else result


def query(command, *, stdin=None, **kwargs):
    """The finished process of `command`, its output and errors captured;
    standard input `stdin` (bytes), else nothing."""
    return _finished(command, stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def output(command, **kwargs):
    """What a query prints, or None when it fails."""
    result = query(command, **kwargs)
    return result.stdout if result.returncode == 0 else None


def last_line(result):
    """The last line a finished tool wrote to its standard error."""
    lines = result.stderr.decode(errors="replace").strip().splitlines()
    return lines[-1] if lines else "status %d" % result.returncode
