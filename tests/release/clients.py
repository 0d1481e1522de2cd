"""Machines subscribed to what make publish serves, several at a time:
each an apt-get, dnf or zypper machine of repositories_test.py in a throwaway
root of its own, subscribed by the README's lines to a channel at a URL;
a client that updates in a loop, recording every run; and a machine that
pulls the image with podman, trusting it as the README says."""

import hashlib
import json
import os
import re
import shutil
import tempfile
import threading
import time
import unittest

from agent_testing import work_dir
from packages_test import run
from repositories_test import AptMachine, YumMachine, ZypperMachine

# The fleet a rollout is decided for: apt machines, each with a machine-id
# of its own, that one apt machine stands in for (AptClient.takers).
MACHINES = 20


def machine_id(number):
    return hashlib.md5(b"rollout machine %d" % number).hexdigest()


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

    def takers(self):
        """The machines of MACHINES that an upgrade would take the agent's
        newer version to: each decides as apt does, from its machine-id, on
        the indexes this machine (on the older one) has just read."""
        self.assertEqual(self.refresh().returncode, 0)
        taken = set()
        for number in range(MACHINES):
            shown = self.apt_get("--simulate", "-o", "APT::Machine-ID=" + machine_id(number),
                                 "upgrade")
            self.assertEqual(shown.returncode, 0, shown.stderr)
            if re.search(r"(?m)^Inst quorvane-agent \[", shown.stdout.decode()):
                taken.add(number)
        return taken


class CheckingAptClient(AptClient):
    """An apt machine that checks the indexes' Valid-Until and Date whatever
    this machine's own apt configuration says (a file of /etc/apt/apt.conf.d
    may turn them off, and the throwaway root does not keep those out), its
    clock `clock` on (faketime's offset, "+3d"; None: now)."""

    clock = None

    def apt_get(self, *arguments):
        return run([*(["faketime", "-f", self.clock] if self.clock else []), "apt-get", "-y",
                    "-o", "Acquire::Check-Valid-Until=true", "-o", "Acquire::Check-Date=true",
                    *arguments], env=self.environment)


class YumClient(Client, YumMachine, unittest.TestCase):
    KIND_NAME = "yum"

    def upgrade_all(self):
        self.assert_ok(self.upgrade(self.root))  # dnf --refresh upgrade reads the indexes

    def __init__(self, name):
        self.as_root = YumMachine.root_command()
        super().__init__(name)


class ZypperClient(Client, ZypperMachine, unittest.TestCase):
    KIND_NAME = "zypper"

    def upgrade_all(self):
        self.assert_ok(self.upgrade(self.root))  # refresh, then update

    def __init__(self, name):
        self.as_root = ZypperMachine.root_command()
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


class ImageMachine:
    """podman in a home of its own (its storage, registries.conf and
    containers.conf), reaching the test's plain-HTTP registry at
    `registry`. It trusts the image `image` by the README's lines: the
    registries.d file naming the lookaside under `base_url`, and the
    policy that `podman image trust set` writes, asking for a signature by
    a key of the keyring `keyring` and refusing every other image. With no
    keyring, the policy podman ships: any image, signed or not."""

    def __init__(self, name, registry, image, base_url, keyring=None):
        self.home = work_dir(name)
        containers = os.path.join(self.home, ".config", "containers")
        os.makedirs(os.path.join(containers, "registries.d"))
        # The tools' runtime folder (credentials, locks) is the machine's
        # own too: without one given they take /run/containers/<uid>,
        # which root's podman made and keeps to itself.
        self.run_root = tempfile.mkdtemp(prefix="podman-")  # at most 50 characters
        self.tools_environment = {"HOME": self.home, "XDG_RUNTIME_DIR": self.run_root}
        self.environment = {**os.environ, **self.tools_environment,
                            "CONTAINERS_CONF": os.path.join(containers, "containers.conf")}
        with open(os.path.join(containers, "registries.conf"), "w", encoding="ascii") as conf:
            conf.write('[[registry]]\nlocation = "%s"\ninsecure = true\n' % registry)
        with open(os.path.join(containers, "containers.conf"), "w", encoding="ascii") as conf:
            # This machine refuses to raise limits, and crun fails here.
            conf.write('[containers]\ndefault_ulimits = []\n[engine]\nruntime = "runc"\n'
                       'cgroup_manager = "cgroupfs"\nevents_logger = "file"\n')
        with open(os.path.join(containers, "registries.d", "quorvane.yaml"), "w",
                  encoding="ascii") as conf:
            conf.write("docker:\n  %s:\n    lookaside: %s/image-signatures\n" % (image, base_url))
        policy = os.path.join(containers, "policy.json")
        if keyring:
            for how in (["--type", "reject", "default"],
                        ["--type", "signedBy", "--pubkeysfile", keyring, image]):
                self.assert_ok(self.run(["podman", "image", "trust", "set", "--policypath",
                                         policy, *how]))
        else:
            with open(policy, "w", encoding="ascii") as written:
                json.dump({"default": [{"type": "insecureAcceptAnything"}]}, written)
        self.podman = ["podman", "--root", os.path.join(self.home, "storage"), "--runroot",
                       self.run_root, "--storage-driver", "vfs"]

    @staticmethod
    def assert_ok(result):
        assert result.returncode == 0, result.stderr.decode(errors="replace")
        return result

    def run(self, command):
        return run(command, env=self.environment)

    def can_run(self):
        """Whether podman runs here: a user who is not root needs
        subordinate IDs."""
        return os.geteuid() == 0 or self.run([*self.podman, "unshare", "true"]).returncode == 0

    def pull(self, reference, architecture="amd64"):
        """podman pull of `reference`'s image for linux/`architecture`."""
        return self.run([*self.podman, "pull", "--quiet", "--platform",
                         "linux/" + architecture, reference])

    def close(self):
        self.run([*self.podman, "system", "reset", "--force"])
        shutil.rmtree(self.run_root, ignore_errors=True)
