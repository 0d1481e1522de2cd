#!/usr/bin/env python3
"""Finds and runs the test groups of the built agent.

  run_tests.py list FEATURES FILE...   one line per group that applies to a
                                       build with FEATURES (comma-separated):
                                       "FILE GROUP TIMEOUT PROVIDES USES
                                       PROCESSORS WINE ENDS" (WINE: yes
                                       or no)
  run_tests.py run CONFIG FILE GROUP   runs one group against the build
                                       described by CONFIG

A group is a unittest.TestCase class in a *_test.py file. It says what the
build must have with a class attribute `needs` (a set of features, for
example {"windows"}; none by default) and may ask for a longer `timeout` in
seconds. A group that keeps processors busy (it builds, or runs make
release, with JOBS) says how many with `processors`; CTest runs fewer
beside it. A group that makes something other groups use says so with
`provides = "<name>"`, and those groups with `uses = {"<name>"}`: CTest runs
it first, as a fixture. A group that ends what such a fixture left running
(a server the groups share) says so with `ends = "<name>"`: CTest runs it
once the last group that uses it has ended, passed or failed. A group
that runs no Windows program says so with `runs_windows_programs = False`:
it does not wait for the Wine session (the Windows builds' groups run in
one). The build registers every group it finds as one
CTest test, so a new class runs without any change to a CMakeLists.txt.
A test file may import helper modules that sit beside it.
"""

import importlib.util
import json
import os
import resource
import sys
import time
import unittest

# No __pycache__ folders in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "tools"))  # targets.py
import agent_testing  # noqa: E402

DEFAULT_TIMEOUT = 600


def load(path):
    folder = os.path.dirname(os.path.abspath(path))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def groups(module):
    for value in vars(module).values():
        if (isinstance(value, type) and issubclass(value, unittest.TestCase)
                and value.__module__ == module.__name__):
            yield value


def list_groups(features, paths):
    for path in paths:
        for group in groups(load(path)):
            if set(getattr(group, "needs", ())) <= features:
                print(path, group.__name__, getattr(group, "timeout", DEFAULT_TIMEOUT),
                      getattr(group, "provides", "-"),
                      ",".join(sorted(getattr(group, "uses", ()))) or "-",
                      getattr(group, "processors", 1),
                      "yes" if getattr(group, "runs_windows_programs", True) else "no",
                      getattr(group, "ends", "-"))


def processor_time():
    """User and system seconds of this process and the children it waited
    for. Servers and daemons, which are not waited for, are not counted."""
    used = [resource.getrusage(who) for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)]
    return (sum(usage.ru_utime for usage in used), sum(usage.ru_stime for usage in used))


class TimedResult(unittest.TextTestResult):
    """Each test's processor time and wall time after its verdict: where a
    group's time goes."""

    def startTest(self, test):
        self.started = processor_time(), time.monotonic()
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        (user, system), wall = processor_time(), time.monotonic()
        self.stream.writeln("  %s: %.1f s of processor time, %.1f s" % (
            test.id().rsplit(".", 1)[-1], user + system - sum(self.started[0]),
            wall - self.started[1]))
        self.stream.flush()


def run_group(config, path, name):
    with open(config, encoding="utf-8") as file:
        agent_testing.CONFIG.update(json.load(file))
    module = load(path)
    # How long CTest gives the group: what its tests run is bounded below it.
    agent_testing.CONFIG["group_seconds"] = getattr(
        getattr(module, name.split(".")[0], None), "timeout", DEFAULT_TIMEOUT)
    suite = unittest.defaultTestLoader.loadTestsFromName(name, module)
    result = unittest.TextTestRunner(verbosity=2, resultclass=TimedResult).run(suite)
    # What the group cost the processors, for CTest's log: where the time
    # of make test goes (HACKING.md).
    print("processor time: %.1f s user, %.1f s system" % processor_time())
    return 0 if result.wasSuccessful() else 1


def main(arguments):
    if len(arguments) >= 3 and arguments[0] == "list":
        list_groups(set(filter(None, arguments[1].split(","))), arguments[2:])
        return 0
    if len(arguments) == 4 and arguments[0] == "run":
        return run_group(*arguments[1:])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
