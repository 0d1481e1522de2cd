"""Machines subscribed to what make publish serves, several at a time:
each an apt-get or dnf machine of repositories_test.py in a throwaway
root of its own, subscribed by the README's lines to a channel at a URL;
and a client that updates in a loop, recording every run."""

import re
import threading
import time
import unittest

from agent_testing import work_dir
from packages_test import run
from repositories_test import AptMachine, YumMachine


class Client:
    def __init__(self, name):
        unittest.TestCase.__init__(self)  # for its assertions
        self.root = self.throwaway_root(work_dir(name))

    def subscribe(self, url, channel):
        self.assert_ok(self.subscribe_and_install(self.root, url, channel))
        return self

    def refresh(self):
        return self.update(self.root)

    def upgrade_all(self):
        self.assert_ok(self.refresh())
        self.assert_ok(self.upgrade(self.root))

    def banner(self):
        return run([self.root + "/usr/bin/quorvane-agent"]).stdout.decode()

    def versions(self):
        return self.available_versions(self.root)


class AptClient(Client, AptMachine, unittest.TestCase):
    KIND_NAME = "apt"


class YumClient(Client, YumMachine, unittest.TestCase):
    KIND_NAME = "yum"

    def upgrade_all(self):
        self.assert_ok(self.upgrade(self.root))  # dnf --refresh upgrade reads the indexes

    def __init__(self, name):
        self.as_root = YumMachine.root_command()
        super().__init__(name)


class UpdateLoop:
    """`client` refreshing its indexes again and again in a thread, until
    stopped: every run's start, end, status and output."""

    def __init__(self, client):
        self.client, self.runs, self.stopping = client, [], threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)

    # A pause between runs: the loop samples what is served, and two
    # package managers back to back would take both processors from the
    # publish they watch.
    PACE = 0.5

    def loop(self):
        while not self.stopping.is_set():
            start = time.monotonic()
            result = self.client.refresh()
            self.runs.append((start, time.monotonic(), result.returncode,
                              (result.stdout + result.stderr).decode(errors="replace")))
            self.stopping.wait(self.PACE)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopping.set()
        self.thread.join()

    def ran_after(self, moment, timeout=120):
        """Waits until a whole run has started after `moment` (a run is
        recorded when it ends)."""
        deadline = time.monotonic() + timeout
        while not any(start > moment for start, _, _, _ in self.runs):
            if time.monotonic() > deadline or not self.thread.is_alive():
                raise AssertionError("the update loop of %s stopped" % self.client.KIND_NAME)
            time.sleep(0.05)

    def failures(self, after=0.0):
        """What the runs that failed said: a status other than 0, or a
        warning or error (apt-get update exits 0 on some)."""
        return [said for start, _, status, said in self.runs if start > after and
                (status != 0 or re.search(r"(?m)^(W|E):", said))]
