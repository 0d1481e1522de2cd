"""The agent as a user meets it: its banner for each version it was built
with, any arguments, standard output to files, devices, pipes and
terminals, and standard output that fails."""

import ctypes
import os
import pty
import re
import resource
import select
import subprocess
import time
import tty
import unittest

from agent_testing import CONFIG, agents, default_agent, is_windows, work_dir

# Wine 8's console draws each half of a surrogate pair as U+FFFD on a
# terminal, whatever the program wrote; a Windows console shows the character.
WINE_CONSOLE_TEXT = {
    "beyond-ascii": "\u00e9 \ufffd\ufffd \u00fc\u20ac",
}

# Escape sequences a terminal acts on rather than shows (CSI and OSC); a
# cursor move forward stands for the blanks it passes over.
TERMINAL_CONTROLS = re.compile(rb"\x1b\[([0-?]*)[ -/]*([@-~])|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)")


def shown_on_terminal(received):
    """The text a terminal shows for `received`: controls acted on, lines
    ended with a line feed, and no trailing blanks, which a terminal cannot show."""
    def act(control):
        if control.group(2) == b"C":
            return b" " * int(control.group(1) or b"1")
        return b""
    text = TERMINAL_CONTROLS.sub(act, received).replace(b"\r\n", b"\n")
    return re.sub(rb" +\n", b"\n", text)


class Banner(unittest.TestCase):
    def test_each_version_is_printed_exactly(self):
        for agent in agents():
            with self.subTest(agent=agent.name):
                result = agent.run()
                self.assertEqual(result.stdout, agent.banner)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 0)

    def test_default_build_prints_dev(self):
        # Only when the build was configured without a version of its own.
        agent = default_agent()
        if agent.version != b"dev":
            self.skipTest("this build was configured with version %r" % agent.version)
        self.assertEqual(agent.run().stdout, b"Quorvane Agent dev\n")


class Arguments(unittest.TestCase):
    ARGUMENT_LISTS = [
        ["--help"],
        ["-h"],
        ["--version"],
        ["-v", "-q", "--", "-"],
        [""],
        ["%s", "%d", "%n%n%n"],
        ["with space", 'a"quote', "back\\slash", "semi;colon", "$HOME", "`true`"],
        ["\u00e9\U0001F600"],
        [b"\xff\xc0\xaf"],
        ["x" * 30000],
        ["arg"] * 500,
    ]

    def test_any_arguments_are_ignored(self):
        agent = default_agent()
        for arguments in self.ARGUMENT_LISTS:
            with self.subTest(arguments=[str(a)[:40] for a in arguments[:6]]):
                result = agent.run(arguments)
                self.assertEqual(result.stdout, agent.banner)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 0)


class Redirection(unittest.TestCase):
    def test_a_file_holds_exactly_the_banner(self):
        # No byte-order mark, no carriage return, invalid UTF-8 unchanged.
        directory = work_dir("redirection")
        for agent in agents():
            with self.subTest(agent=agent.name):
                path = os.path.join(directory, agent.name + ".out")
                with open(path, "wb") as out:
                    result = agent.run(stdout=out)
                with open(path, "rb") as written:
                    self.assertEqual(written.read(), agent.banner)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 0)

    def test_null_device(self):
        with open(os.devnull, "wb") as null:
            result = default_agent().run(stdout=null)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)


def full_non_blocking_pipe():
    """A pipe whose write end is non-blocking, as a parent that set O_NONBLOCK
    on its end hands it on, and already full: (reader, writer, bytes in it)."""
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    filled = 0
    for size in (65536, 1):  # then single bytes into what room is left
        try:
            while True:
                filled += os.write(writer, b"\0" * size)
        except BlockingIOError:
            pass
    return reader, writer, filled


def read_to_end(reader, seconds=120):
    """Everything that comes through `reader` until every writer has closed it."""
    received = bytearray()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if select.select([reader], [], [], 1)[0]:
            chunk = os.read(reader, 65536)
            if not chunk:
                break
            received += chunk
    return bytes(received)


class Outcome:
    """What came of running the agent into one fault of standard output:
    its stderr and exit status, and, where the fault lets bytes through,
    what arrived and what should have."""

    def __init__(self, result, received=None, expected=None, cpu_seconds=None):
        self.stderr, self.returncode = result.stderr, result.returncode
        self.received, self.expected, self.cpu_seconds = received, expected, cpu_seconds


class FailingOutput(unittest.TestCase):
    """Whatever standard output does, the agent says nothing and exits 0,
    and what standard output takes arrives: all of the banner when it only
    has to wait, as much as a limit allows when it refuses the rest."""

    # How long a late reader waits before it reads (or leaves); the agent
    # must spend that time waiting, not working.
    LATE = 1.0

    def closed(self, agent):
        return Outcome(agent.run(stdout=None, preexec_fn=lambda: os.close(1)))

    def device_full(self, agent):
        with open("/dev/full", "wb") as full:
            return Outcome(agent.run(stdout=full))

    def reader_gone(self, agent):
        # subprocess restores SIGPIPE's default action in the child, so a
        # program that does not guard against it dies here.
        reader, writer = os.pipe()
        os.close(reader)
        try:
            return Outcome(agent.run(stdout=writer))
        finally:
            os.close(writer)

    def file_size_limit(self, limit):
        """A file under RLIMIT_FSIZE of `limit` bytes; subprocess restores
        SIGXFSZ's default action, which ends a program that does not guard
        against it."""
        def case(agent):
            path = os.path.join(work_dir("file-size-limit"), "out")
            with open(path, "wb") as out:
                result = agent.run(stdout=out, preexec_fn=lambda: resource.setrlimit(
                    resource.RLIMIT_FSIZE, (limit, limit)))
            with open(path, "rb") as written:
                return Outcome(result, written.read(), agent.banner[:limit])
        return case

    def non_blocking_full_pipe(self, reader_reads):
        """A full non-blocking pipe whose reader comes LATE seconds after the
        agent starts, and then reads everything or closes without reading."""
        def case(agent):
            reader, writer, filled = full_non_blocking_pipe()
            try:
                process = subprocess.Popen(agent.command(), stdin=subprocess.DEVNULL,
                                           stdout=writer, stderr=subprocess.PIPE)
                os.close(writer)
                writer = None
                time.sleep(self.LATE)
                if reader_reads:
                    received = read_to_end(reader)
                else:
                    os.close(reader)
                    reader = None
                _, status, usage = os.wait4(process.pid, 0)
                process.returncode = os.waitstatus_to_exitcode(status)
                result = subprocess.CompletedProcess(process.args, process.returncode, None,
                                                     process.stderr.read())
                process.stderr.close()
            finally:
                for end in (reader, writer):
                    if end is not None:
                        os.close(end)
            if not reader_reads:
                return Outcome(result)
            return Outcome(result, received[filled:], agent.banner,
                           usage.ru_utime + usage.ru_stime)
        return case

    def test_each_fault(self):
        posix = not is_windows()
        long_agents = [agent for agent in agents() if agent.name == "long"]
        cases = [
            # (fault, agents, case); each case runs the agent into the fault.
            ("closed", [default_agent()], self.closed),
            ("device that refuses writes", [default_agent()], self.device_full),
            ("pipe whose reader has gone", [default_agent()], self.reader_gone),
        ]
        if posix:
            cases += [
                ("file size limit of 0 bytes", [default_agent()], self.file_size_limit(0)),
                ("file size limit of 10 bytes", [default_agent()], self.file_size_limit(10)),
                ("file size limit within a long banner", long_agents,
                 self.file_size_limit(100000)),
                ("full non-blocking pipe, late reader", [default_agent(), *long_agents],
                 self.non_blocking_full_pipe(reader_reads=True)),
                ("full non-blocking pipe, reader leaves without reading", [default_agent()],
                 self.non_blocking_full_pipe(reader_reads=False)),
            ]
        for fault, tried, case in cases:
            for agent in tried:
                with self.subTest(fault=fault, agent=agent.name):
                    outcome = case(agent)
                    self.assertEqual(outcome.stderr, b"")
                    self.assertEqual(outcome.returncode, 0)
                    if outcome.expected is not None:
                        self.assertEqual(len(outcome.received), len(outcome.expected))
                        self.assertEqual(outcome.received, outcome.expected)
                    if outcome.cpu_seconds is not None:
                        # Waiting, not trying again and again.
                        self.assertLess(outcome.cpu_seconds, self.LATE / 2)


class SmallStack(unittest.TestCase):
    """However long the version, the agent needs no more stack than a
    one-line C program: the banner is never built on the stack."""

    needs = {"linux", "host", "static-pie"}  # the limit must bind the agent itself
    LIMIT = 64 * 1024
    ADDR_NO_RANDOMIZE = 0x0040000
    # What the agent may need beyond the one-line program: a few frames of
    # its own (setting SIGPIPE aside takes a kernel sigaction on the stack).
    SLACK = 1024

    def run_with_padding(self, path, padding):
        """Runs `path` under LIMIT with `padding` bytes of environment on its
        stack. Without address randomisation, so that where the stack starts
        within its page is the same on every run; with one argv[0] for every
        program."""
        def limit():
            # A failure here fails the test: with randomisation on, it would be flaky.
            if ctypes.CDLL(None, use_errno=True).personality(self.ADDR_NO_RANDOMIZE) == -1:
                raise OSError(ctypes.get_errno(), "personality(ADDR_NO_RANDOMIZE) failed")
            resource.setrlimit(resource.RLIMIT_STACK, (self.LIMIT, self.LIMIT))
        return subprocess.run(["program"], executable=path, env={"PADDING": "x" * padding},
                              preexec_fn=limit, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120, check=False)

    def stack_needed(self, path):
        """LIMIT less the most environment `path` still runs beside: the
        bytes of stack it needs."""
        fits, too_much = 0, self.LIMIT
        self.assertEqual(self.run_with_padding(path, fits).returncode, 0)
        while too_much - fits > 1:
            middle = (fits + too_much) // 2
            if self.run_with_padding(path, middle).returncode == 0:
                fits = middle
            else:
                too_much = middle
        return self.LIMIT - fits

    def test_any_version_runs_on_the_stack_of_a_one_line_program(self):
        room = self.stack_needed(CONFIG["stack_floor"]) + self.SLACK
        self.assertGreaterEqual(max(len(agent.version) for agent in agents()), 200 * 1024)
        for agent in agents():
            with self.subTest(agent=agent.name, version_bytes=len(agent.version), stack=room):
                result = self.run_with_padding(agent.path, self.LIMIT - room)
                self.assertEqual(result.stdout, agent.banner)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 0)


def run_on_terminal(agent):
    """Runs `agent` with a pseudo-terminal as stdin and stdout; returns what
    the terminal received, the agent's stderr and its exit status."""
    controller, terminal = pty.openpty()
    # Raw mode: the line discipline passes bytes through as written.
    tty.setraw(terminal)
    process = subprocess.Popen(agent.command(), stdin=terminal, stdout=terminal,
                               stderr=subprocess.PIPE)
    os.close(terminal)
    received = b""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        ready, _, _ = select.select([controller], [], [], 1)
        if not ready:
            if process.poll() is not None:
                break
            continue
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # every writer has closed the terminal
            break
        if not chunk:
            break
        received += chunk
    os.close(controller)
    stderr = process.stderr.read()
    process.stderr.close()
    return received, stderr, process.wait(timeout=120)


class Terminal(unittest.TestCase):
    def test_terminal_gets_the_bytes_unchanged(self):
        if is_windows():
            self.skipTest("a Windows console shows characters, not bytes")
        for agent in agents():
            with self.subTest(agent=agent.name):
                received, stderr, status = run_on_terminal(agent)
                self.assertEqual(received, agent.banner)
                self.assertEqual(stderr, b"")
                self.assertEqual(status, 0)

    def test_console_shows_the_characters(self):
        # Wine's console code page here is 437, so text that reached it as
        # UTF-8 bytes rather than as characters would show as other letters.
        if not is_windows():
            self.skipTest("only a Windows console converts")
        for agent in agents():
            with self.subTest(agent=agent.name):
                text = WINE_CONSOLE_TEXT.get(agent.name) or agent.characters
                received, stderr, status = run_on_terminal(agent)
                self.assertEqual(shown_on_terminal(received).decode("utf-8"),
                                 ("Quorvane Agent " + text).rstrip(" ") + "\n",
                                 "received %r" % received)
                self.assertEqual(stderr, b"")
                self.assertEqual(status, 0)
