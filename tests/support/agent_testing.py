"""What the tests of the built agent share: the build's test configuration
and the Agent class that runs one executable.

The build writes the configuration (tests/CMakeLists.txt): which target this
is (its preset: a row of targets.txt, read with tools/targets.py), the
agents built with their version bytes, and the emulator that runs them
(Wine for Windows). run_tests.py loads it before any test runs.
"""

import os
import shutil
import subprocess

import targets

CONFIG = {}

# What a console shows for a version that is not valid UTF-8: one U+FFFD for
# each byte that is not part of a well-formed sequence.
CONSOLE_TEXT = {
    "invalid-utf8": "\ufffd\ufffd|\ufffd\ufffd|\ufffd|\ufffd\ufffd\ufffd",
}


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


def this_target():
    """The row of targets.txt this build is for."""
    return targets.target(CONFIG["target"])


def is_windows():
    return this_target().is_windows


def work_dir(name):
    """An empty folder of the build's own for one test."""
    path = os.path.join(CONFIG["work_dir"], name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def windows_path(path):
    """The path under which Wine's drive Z: shows a Linux path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")
