#!/usr/bin/env python3
"""The agent executable as a user meets it.

Usage: agent_test.py CONFIG GROUP

CONFIG is the JSON file the build writes beside these tests: which target
this is, the agents built with their version bytes, and the emulator that
runs them (Wine, for the Windows target). GROUP names one TestCase below.
"""

import hashlib
import json
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tarfile
import time
import tty
import unittest
import zipfile

CONFIG = {}

# What a console shows for a version that is not valid UTF-8: one U+FFFD for
# each byte that is not part of a well-formed sequence.
CONSOLE_TEXT = {
    "invalid-utf8": "\ufffd\ufffd|\ufffd\ufffd|\ufffd|\ufffd\ufffd\ufffd",
}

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


class Agent:
    def __init__(self, entry):
        self.name = entry["name"]
        self.path = entry["path"]
        self.version = bytes.fromhex(entry["version_hex"])

    @property
    def banner(self):
        return b"Quorvane Agent " + self.version + b"\n"

    @property
    def characters(self):
        """The version as Windows shows it: UTF-8 decoded, U+FFFD for each invalid byte."""
        return CONSOLE_TEXT.get(self.name) or self.version.decode("utf-8")

    def command(self, arguments=()):
        return [*CONFIG["emulator"], self.path, *arguments]

    def run(self, arguments=(), **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        return subprocess.run(self.command(arguments), stdin=subprocess.DEVNULL, timeout=120,
                              check=False, **kwargs)


def agents():
    return [Agent(entry) for entry in CONFIG["agents"]]


def default_agent():
    return next(agent for agent in agents() if agent.name == "default")


def is_windows():
    return CONFIG["target"] == "windows"


def work_dir(name):
    path = os.path.join(CONFIG["work_dir"], name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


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


class FailingOutput(unittest.TestCase):
    """Whatever happens to standard output, the agent says nothing and exits 0."""

    def assert_silent_success(self, result):
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)

    def test_closed_stdout(self):
        result = default_agent().run(stdout=None, preexec_fn=lambda: os.close(1))
        self.assert_silent_success(result)

    def test_device_that_refuses_writes(self):
        with open("/dev/full", "wb") as full:
            result = default_agent().run(stdout=full)
        self.assert_silent_success(result)

    def test_pipe_whose_reader_has_gone(self):
        # subprocess restores SIGPIPE's default action in the child, so a
        # program that does not guard against it dies here.
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = default_agent().run(stdout=writer)
        finally:
            os.close(writer)
        self.assert_silent_success(result)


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


class PortableExecutable(unittest.TestCase):
    """The Windows executable's header and imports."""

    @classmethod
    def setUpClass(cls):
        cls.dump = subprocess.run([CONFIG["objdump"], "-p", default_agent().path],
                                  capture_output=True, text=True, check=True).stdout

    def field(self, name):
        match = re.search(r"^%s\s+(\S+)" % re.escape(name), self.dump, re.MULTILINE)
        self.assertIsNotNone(match, name)
        return match.group(1)

    def test_header(self):
        expected = {
            "Magic": "020b",  # PE32+
            "MajorOSystemVersion": "6",
            "MinorOSystemVersion": "1",
            "MajorSubsystemVersion": "6",
            "MinorSubsystemVersion": "1",
            "Subsystem": "00000003",  # console
        }
        for name, value in expected.items():
            with self.subTest(field=name):
                self.assertEqual(self.field(name), value)
        self.assertIn("file format pei-x86-64", self.dump)
        for flag in ("HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"):
            with self.subTest(flag=flag):
                self.assertRegex(self.dump, r"DllCharacteristics[\s\S]*?\b%s\b" % flag)

    def test_imports_only_what_every_windows_has(self):
        imported = set(re.findall(r"DLL Name: (\S+)", self.dump))
        self.assertEqual({name.lower() for name in imported}, {"kernel32.dll", "msvcrt.dll"})


def windows_path(path):
    """The path under which Wine's drive Z: shows a Linux path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class VersionResource(unittest.TestCase):
    """What Windows reads from the executable's resources (GetFileVersionInfoW,
    VerQueryValueW), for each version the agents were built with."""

    NUMBERS = {"quoted": "2.0.0.0", "numbered": "1.4.0.7"}  # others have no leading X.Y
    STRINGS = ("ProductName", "FileDescription", "OriginalFilename", "ProductVersion",
               "FileVersion")

    def read(self, agent):
        result = subprocess.run([*CONFIG["emulator"], CONFIG["version_info_reader"],
                                 windows_path(agent.path)], capture_output=True, check=False,
                                timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        fields = dict(line.split("=", 1) for line in result.stdout.decode().splitlines())
        texts = {name: bytes.fromhex(fields[name]).decode("utf-16-be")
                 for name in self.STRINGS if name in fields}
        return fields, texts

    def test_strings_and_numbers(self):
        for agent in agents():
            with self.subTest(agent=agent.name):
                fields, texts = self.read(agent)
                version = agent.characters
                self.assertEqual(texts["ProductName"], "Quorvane Agent")
                self.assertEqual(texts["OriginalFilename"], "quorvane-agent.exe")
                self.assertTrue(texts["FileDescription"])
                self.assertEqual(texts["ProductVersion"], version)
                self.assertEqual(texts["FileVersion"], version)
                if agent.name in self.NUMBERS or agent.version in (b"dev", b""):
                    numbers = self.NUMBERS.get(agent.name, "0.0.0.0")
                    self.assertEqual(fields["FILEVERSION"], numbers)
                    self.assertEqual(fields["PRODUCTVERSION"], numbers)

    def test_manifest(self):
        fields, _ = self.read(default_agent())
        manifest = bytes.fromhex(fields["manifest"]).decode("utf-8")
        self.assertRegex(manifest, r'requestedExecutionLevel\s+level="asInvoker"')
        for system, guid in [("7", "35138b9a-5d96-4fbd-8e2d-a2440225f93a"),
                             ("8", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38"),
                             ("8.1", "1f676c76-80e1-4239-95bb-83d0f6d0da78"),
                             ("10 and 11", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a")]:
            with self.subTest(windows=system):
                self.assertIn('<supportedOS Id="{%s}"/>' % guid, manifest)


class LinuxExecutable(unittest.TestCase):
    """The shipped Linux agent: static PIE, hardened."""

    def readelf(self, *options):
        return subprocess.run(["readelf", "--wide", *options, default_agent().path],
                              capture_output=True, text=True, check=True).stdout

    def test_static_pie(self):
        self.assertIn("DYN (Position-Independent Executable file)", self.readelf("--file-header"))
        dynamic = self.readelf("--dynamic")
        self.assertNotIn("(NEEDED)", dynamic)
        self.assertRegex(dynamic, r"FLAGS_1\).*\bPIE\b")

    def test_hardening(self):
        self.assertRegex(self.readelf("--dynamic"), r"FLAGS_1\).*\bNOW\b")  # full RELRO
        segments = self.readelf("--segments")
        self.assertIn("GNU_RELRO", segments)
        stack = re.search(r"GNU_STACK(?:\s+\S+){5}\s+(\S+)", segments)
        self.assertEqual(stack.group(1), "RW", "the stack must not be executable")


class Release(unittest.TestCase):
    """`make release` in a checkout of the tree as it is now: the version a
    release carries, what its packages hold, when it refuses, and that two
    folders give the same executables."""

    GIT = ["git", "-c", "user.name=Release Test", "-c", "user.email=release@test.invalid"]

    def git(self, checkout, *arguments):
        subprocess.run([*self.GIT, *arguments], cwd=checkout, check=True,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

    def checkout(self, name):
        source = CONFIG["source_dir"]
        listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], cwd=source, capture_output=True,
                                check=True).stdout
        path = work_dir(name)
        for relative in filter(None, listed.decode().split("\0")):
            if os.path.exists(os.path.join(source, relative)):
                os.makedirs(os.path.dirname(os.path.join(path, relative)), exist_ok=True)
                shutil.copy2(os.path.join(source, relative), os.path.join(path, relative))
        self.git(path, "init", "-q")
        self.git(path, "add", "-A")
        self.git(path, "commit", "-q", "-m", "release candidate")
        return path

    def make_release(self, checkout, *arguments):
        # Not the jobserver of a make that may be running these tests.
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "VERSION")}
        return subprocess.run(["make", "--no-print-directory", "release", *arguments],
                              cwd=checkout, capture_output=True, env=environment,
                              stdin=subprocess.DEVNULL, timeout=900, check=False)

    def unpack(self, checkout, version):
        """Checks dist/ and returns the two unpacked executables."""
        dist = os.path.join(checkout, "dist")
        linux = "quorvane-agent-%s-linux-x86_64.tar.gz" % version
        windows = "quorvane-agent-%s-windows-x86_64.zip" % version
        self.assertEqual(sorted(os.listdir(dist)), sorted(["SHA256SUMS", linux, windows]))
        subprocess.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=dist, check=True)
        unpacked = checkout + "-unpacked"  # outside, so the work tree stays clean
        shutil.rmtree(unpacked, ignore_errors=True)
        with tarfile.open(os.path.join(dist, linux)) as archive:
            names = {name.rstrip("/") for name in archive.getnames()}
            self.assertEqual(names, {"README.md", "bin", "bin/quorvane-agent"})
            archive.extractall(os.path.join(unpacked, "linux"))
        with zipfile.ZipFile(os.path.join(dist, windows)) as archive:
            self.assertEqual(set(archive.namelist()), {"README.md", "quorvane-agent.exe"})
            archive.extractall(os.path.join(unpacked, "windows"))
        linux_agent = os.path.join(unpacked, "linux", "bin", "quorvane-agent")
        windows_agent = os.path.join(unpacked, "windows", "quorvane-agent.exe")
        os.chmod(windows_agent, 0o755)
        return linux_agent, windows_agent

    def assert_banner(self, command, version):
        result = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL,
                                timeout=120, check=False)
        self.assertEqual(result.stdout, b"Quorvane Agent " + version + b"\n")
        self.assertEqual(result.returncode, 0)

    def assert_refused(self, result, reason):
        """A non-zero status and one line that says why; make may add its own."""
        self.assertNotEqual(result.returncode, 0)
        lines = [line for line in result.stderr.decode().splitlines()
                 if not line.startswith("make: *** ")]
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(reason, lines[0])

    @staticmethod
    def digest(path):
        with open(path, "rb") as executable:
            return hashlib.sha256(executable.read()).hexdigest()

    def test_release(self):
        first = self.checkout("release-first")
        self.git(first, "tag", "v1.2.3")
        result = self.make_release(first)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        linux_agent, windows_agent = self.unpack(first, "1.2.3")
        self.assert_banner([linux_agent], b"1.2.3")
        self.assert_banner([*CONFIG["emulator"], windows_agent], b"1.2.3")

        # The same commit, another folder, another time: the same bytes.
        second = self.checkout(os.path.join("elsewhere", "a-longer-folder-name", "release-second"))
        self.git(second, "tag", "v1.2.3")
        result = self.make_release(second)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        for ours, theirs in zip((linux_agent, windows_agent), self.unpack(second, "1.2.3")):
            with self.subTest(executable=os.path.basename(ours)):
                self.assertEqual(self.digest(ours), self.digest(theirs))

        with open(os.path.join(second, "CHANGES"), "w", encoding="utf-8") as changes:
            changes.write("one more change\n")
        with self.subTest(refused="uncommitted changes"):
            self.assert_refused(self.make_release(second), "uncommitted")
        self.git(second, "add", "CHANGES")
        self.git(second, "commit", "-q", "-m", "one more commit")
        with self.subTest(refused="no tag at HEAD"):
            self.assert_refused(self.make_release(second), "no tag")

        # A version given outright: any text; the file names use a cleaned form.
        result = self.make_release(second, 'VERSION=2.0 "beta"')
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        linux_agent, windows_agent = self.unpack(second, "2.0__beta_")
        self.assert_banner([linux_agent], b'2.0 "beta"')
        self.assert_banner([*CONFIG["emulator"], windows_agent], b'2.0 "beta"')


class BuildTimeVersion(unittest.TestCase):
    """QUORVANE_VERSION reaches the banner byte for byte, however odd."""

    # CMake's own -D parsing trims trailing white space, so the text ends
    # in something else; everything else here is fair game.
    ODD_VERSION = (b' lead "quoted" \'single\' back\\slash ;semi;colons $dollar ${NAME} $(sub)'
                   b' `tick` %s %d %% #hash @at@ <less>&\r\nsecond line \xc3\xa9\xf0\x9f\x98\x80'
                   b' \xc0\xaf\xff end')

    def configure(self, build, *definitions):
        command = ["cmake", "-S", CONFIG["source_dir"], "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                   "-DBUILD_TESTING=OFF", *definitions]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "quorvane-agent"], check=True,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        return subprocess.run([os.path.join(build, "quorvane-agent")], capture_output=True,
                              check=False)

    def test_odd_text_survives_configuring_again(self):
        build = work_dir("build-time-version")
        steps = [
            ("given", [b"-DQUORVANE_VERSION=" + self.ODD_VERSION], self.ODD_VERSION),
            # The cache file cannot hold the line feed; the build must still.
            ("configured again", [], self.ODD_VERSION),
            ("changed to empty", [b"-DQUORVANE_VERSION="], b""),
            ("changed back to dev", [b"-DQUORVANE_VERSION=dev"], b"dev"),
        ]
        for step, definitions, version in steps:
            with self.subTest(step=step):
                result = self.configure(build, *definitions)
                self.assertEqual(result.stdout, b"Quorvane Agent " + version + b"\n")
                self.assertEqual(result.returncode, 0)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as config:
        CONFIG.update(json.load(config))
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[2], sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
