"""The releases the other release groups read, made once (CTest
fixtures): make release as a release manager runs it, in one checkout, one
release after another, each built on the last; and 1.2.3 again with the
keys where release managers keep them, in a clone of that checkout."""

import os
import resource
import shutil
import subprocess
import time
import unittest

import timestamping
from agent_testing import work_dir
import key_holders
from releasing import (HELD_KEYS, PRERELEASE, TIME_STAMPED, TOKEN_PIN, HELD_PASSPHRASE, VERSIONS,
                       checkout, clone, git, held_keys_checkout, make_release,
                       package_files, release_checkout, release_keys, releases_folder,
                       signing_arguments, throwaway_keys, traced)


def spent():
    """The processor time of the programs run so far, and the time now."""
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime, time.monotonic()


class Kept:
    """What the fixtures share: each dist/ copied to a folder of its own
    with what make release printed, and only read after."""

    needs = {"windows"}
    processors = 2  # make release, with JOBS
    timeout = 1800
    runs_windows_programs = False  # no Windows program: Wine's session starts beside them

    def keep(self, result, name, version=None, path=None):
        # What each release cost, for CTest's log: the fixtures are the
        # start of every chain of the release tests.
        now = spent()
        print("%s: %.1f s of processor time, %.1f s" % (
            name, now[0] - self.last_kept[0], now[1] - self.last_kept[1]), flush=True)
        self.last_kept = now
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        shutil.copytree(os.path.join(path or release_checkout(), "dist"), releases_folder(name))
        with open(releases_folder(name + ".stdout"), "wb") as said:
            said.write(result.stdout)
        for package in package_files(version or name).values():
            self.assertTrue(os.path.isfile(releases_folder(name, package)), package)


class Releases(Kept, unittest.TestCase):
    """1.2.3 signed with every key (SHA256SUMS, Authenticode, OpenPGP), by
    a builder whose own GnuPG home must stay as it was; the same again with
    its Windows signatures time-stamped; then, on the next commit, 1.2.4's
    candidate and 1.2.4 itself, both tags at that commit, as a candidate and
    its release are."""

    provides = "releases"

    def test_make_the_releases(self):
        self.last_kept = spent()
        work_dir("releases")
        keys = throwaway_keys(work_dir(os.path.join("releases", "keys")))
        signing = signing_arguments(release_keys())
        path = checkout(os.path.join("releases", "checkout"))
        self.assertEqual(path, release_checkout())

        git(path, "tag", "v" + VERSIONS[0])
        builders_keyring = work_dir(os.path.join("releases", "builders-gnupg"))
        with open(os.path.join(builders_keyring, "pubring.kbx"), "wb") as untouched:
            untouched.write(b"the builder's own keys")
        self.keep(make_release(path, *signing, environment={"GNUPGHOME": builders_keyring}),
                  VERSIONS[0])

        authority = work_dir(os.path.join("releases", "time-stamping-authority"))
        timestamping.make_authority(authority, keys["ca.key"], keys["ca.pem"])
        with timestamping.authority(authority) as url:
            self.keep(make_release(path, *signing, "TIMESTAMP_URL=" + url), TIME_STAMPED,
                      VERSIONS[0])

        git(path, "commit", "-q", "--allow-empty", "-m", "the fix of 1.2.4")
        for version in (PRERELEASE, VERSIONS[1]):
            git(path, "tag", "v" + version)  # the highest tag at HEAD counts
            self.keep(make_release(path, *signing), version)
        # Nothing is left changed in the checkout for the groups that clone it.
        status = subprocess.run(["git", "status", "--porcelain"], cwd=path, capture_output=True,
                                check=True).stdout
        self.assertEqual(status, b"")


class HeldKeysRelease(Kept, unittest.TestCase):
    """1.2.3 again, the same commit with the same keys, each where a
    release manager keeps it (HELD_KEYS), for release.HeldKeys alone: a
    fixture of its own, so that the groups that read the other releases
    need not wait for it. Made in a clone of the releases' checkout at
    1.2.3's tag (held_keys_checkout()), built afresh there: every program
    of the build is written down too."""

    uses = {"releases"}
    provides = "held_keys_release"

    def test_make_the_release(self):
        self.last_kept = spent()
        path = clone(release_checkout(), os.path.join("releases", HELD_KEYS + "-checkout"))
        self.assertEqual(path, held_keys_checkout())
        git(path, "checkout", "-q", "v" + VERSIONS[0])
        keys = {name: os.path.join(release_keys(), name) for name in (
            "release_key", "signer.key", "signer.pem", "ca.pem", "openpgp.asc")}
        self.keep(self.release_with_held_keys(path, keys), HELD_KEYS, VERSIONS[0], path)

    @staticmethod
    def release_with_held_keys(path, keys):
        """make release of the same commit with the same keys, each where a
        release manager keeps it; the signing tools' command lines, and
        every program started with its environment, are written down, and
        the GnuPG home's keys are kept as they were before
        (releases_folder(HELD_KEYS + "-record"))."""
        record = work_dir(os.path.join("releases", HELD_KEYS + "-record"))
        holders = work_dir(os.path.join("releases", "key-holders"))
        token = key_holders.Token(os.path.join(holders, "token"), keys["signer.key"], TOKEN_PIN)
        chain = key_holders.certificate_chain(os.path.join(holders, "certificate-chain.pem"),
                                              keys["signer.pem"], keys["ca.pem"])
        home = key_holders.release_managers_home()
        fingerprint = key_holders.held_openpgp_key(home, keys["openpgp.asc"], HELD_PASSPHRASE)
        ssh_public = os.path.join(work_dir(os.path.join("releases", "key-holders", "ssh")),
                                  "release_key.pub")
        shutil.copy(keys["release_key"] + ".pub", ssh_public)  # the secret stays in the agent
        commands = key_holders.CommandLines(record)
        before = key_holders.home_state(home)
        try:
            with key_holders.ssh_agent(keys["release_key"]) as agent:
                # The PIN in the environment, as a build machine's secret store
                # gives it (the refusals' tests give it in a file).
                # Every program started written down, with its environment.
                result = make_release(path, "SIGNING_KEY=" + ssh_public,
                                      *token.arguments(chain, pin_file=False),
                                      "OPENPGP_KEY=" + fingerprint,
                                      environment={"GNUPGHOME": home, **agent,
                                                   "QUORVANE_AUTHENTICODE_PIN": TOKEN_PIN,
                                                   **token.environment, **commands.environment},
                                      prefix=traced(os.path.join(record, "programs")))
            unchanged = key_holders.home_state(home) == before
        finally:
            key_holders.stop_agent(home)
            shutil.rmtree(home, ignore_errors=True)
        with open(os.path.join(record, "home-unchanged"), "w", encoding="ascii") as kept:
            kept.write("yes\n" if unchanged else "no\n")
        return result
