"""The OpenPGP keys make release signs with: one made after the commit it
releases, one about to expire, one expired, one that cannot sign. Each
through make release's own stages, from the keys to the signed
repositories, on packages already built."""

import contextlib
import glob
import io
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from agent_testing import work_dir
import key_holders
from releasing import (HELD_PASSPHRASE, SIGNER, VERSIONS, files_of, gnupg_home, gpg, openpgp_key,
                       release_key, release_stages, released_dist)
import openpgp  # make release's own, put on the path by releasing

DAY = 86400


def agent_packages():
    return [path for path in glob.glob(os.path.join(released_dist(VERSIONS[0]), "*"))
            if os.path.basename(path).startswith(("quorvane-agent_", "quorvane-agent-"))
            and path.endswith((".deb", ".rpm"))]


class OpenPGPSigning:
    """What the groups share: make release's stages run on 1.2.3's
    packages, with one key or another."""

    needs = {"windows"}
    uses = {"releases"}

    def release(self, name, key, release_time, settings=None):
        """(what it refused with or None, dist/, what it said on stderr)."""
        dist = work_dir("openpgp-keys-" + name)
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            refusal = release_stages(dist, VERSIONS[0], key, agent_packages(), release_time,
                                     settings)
        return refusal, dist, said.getvalue()

    def assert_same_files(self, ours, theirs):
        self.assertEqual(files_of(ours), files_of(theirs))
        for name in files_of(ours):
            with self.subTest(same=name), open(os.path.join(ours, name), "rb") as one, \
                    open(os.path.join(theirs, name), "rb") as other:
                self.assertEqual(one.read(), other.read())


class HeldOpenPGPKeys(OpenPGPSigning, unittest.TestCase):
    """The key where a release manager keeps it (its passphrases make each
    signature cost gpg a quarter of a second: a group of its own)."""

    def test_keys_held_by_gpg_agent_or_behind_a_passphrase(self):
        """The release key in the release manager's own GnuPG home, with a
        passphrase that its agent holds, or that a file gives; the key file
        with a passphrase. Each signs the same bytes as the key file without
        one; no passphrase is on a command line, and that home's keys and
        trust database stay as they were. What cannot sign is refused
        before anything is written."""
        folder = work_dir("held-openpgp-keys")
        home = key_holders.release_managers_home(self)
        fingerprint = key_holders.held_openpgp_key(home, release_key(), HELD_PASSPHRASE)
        protected = os.path.join(folder, "protected.asc")
        with open(protected, "wb") as secret:
            secret.write(gpg(home, "--pinentry-mode", "loopback", "--passphrase-fd", "0",
                             "--armor", "--export-secret-keys", input=HELD_PASSPHRASE.encode()))
        passphrase = key_holders.private_file(os.path.join(folder, "passphrase"),
                                              HELD_PASSPHRASE)
        wrong = key_holders.private_file(os.path.join(folder, "wrong"), "not the passphrase")
        commands = key_holders.CommandLines(folder)
        before = key_holders.home_state(home)
        now = int(time.time())
        refusal, from_file, _ = self.release("from-the-key-file", release_key(), now)
        self.assertIsNone(refusal)

        def given(passphrase_file=None, **more):
            settings = {b"GNUPGHOME": os.fsencode(home), **more}
            if passphrase_file:
                settings[b"QUORVANE_OPENPGP_PASSPHRASE_FILE"] = os.fsencode(passphrase_file)
            return settings

        with key_holders.environment(commands.environment):
            refusal, dist, _ = self.release("in-the-agent", fingerprint, now, given())
            self.assertIsNone(refusal)
            self.assert_same_files(from_file, dist)
            key_holders.stop_agent(home)  # the passphrase it held is gone
            for case, key, settings in (
                    ("a passphrase file", fingerprint, given(passphrase)),
                    ("a key file with a passphrase", protected, given(passphrase))):
                with self.subTest(signed_with=case):
                    refusal, dist, _ = self.release(case.replace(" ", "-"), key, now, settings)
                    self.assertIsNone(refusal)
                    self.assert_same_files(from_file, dist)
            key_holders.stop_agent(home)  # and what it took from the passphrase file
            for case, key, settings, reason in (
                    ("not in the home", "0123456789ABCDEF" * 2 + "01234567", given(),
                     "the OpenPGP key 0123456789ABCDEF0123456789ABCDEF01234567 is not in the "
                     "GnuPG home " + home),
                    ("no passphrase in the agent", fingerprint.lower(), given(),
                     "gpg-agent has no passphrase for the OpenPGP key " + fingerprint),
                    ("a key file with a passphrase, and none given", protected, given(),
                     "the OpenPGP key %s (Quorvane Test Release <%s>) has a passphrase: give "
                     "OPENPGP_PASSPHRASE_FILE=" % (fingerprint, SIGNER)),
                    ("the wrong passphrase", protected, given(wrong),
                     "does not sign with the passphrase of OPENPGP_PASSPHRASE_FILE=" + wrong)):
                with self.subTest(refused=case):
                    refusal, dist, _ = self.release("refused", key, now, settings)
                    self.assertIsNotNone(refusal)
                    self.assertIn(reason, refusal)
                    self.assertEqual(len(refusal.splitlines()), 1)
                    self.assertNotIn("apt", os.listdir(dist))
                    shutil.rmtree(dist)
        self.assertEqual(key_holders.home_state(home), before)
        lines = key_holders.recorded_command_lines(commands.record)
        self.assertTrue(lines)
        for line in lines:
            self.assertNotIn(HELD_PASSPHRASE.encode(), b" ".join(line))


class OpenPGPKeys(OpenPGPSigning, unittest.TestCase):
    """Keys by their age, their use and their number."""

    def test_a_key_younger_than_the_commit(self):
        """A key made today signs a commit made yesterday: at the key's
        time, so that releasing again gives the same bytes."""
        key = openpgp_key(os.path.join(work_dir("young-key"), "young.asc"), made_now=True)
        yesterday = int(time.time()) - DAY
        refusal, first, said = self.release("young", key, yesterday)
        self.assertIsNone(refusal)
        self.assertEqual(said, "")
        in_release = os.path.join(first, "apt", "dists", "stable", "InRelease")
        checked = subprocess.run(["gpgv", "--keyring", key + ".gpg", in_release],
                                 capture_output=True, check=False)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        _, again, _ = self.release("young-again", key, yesterday)
        self.assert_same_files(first, again)

    def test_signed_in_the_second_it_is_made(self):
        """A release of a commit made this very second, whose signing takes
        gpg more than a second (here, reading a sparse gigabyte): the
        signature still carries that second, as gpg takes a faked time
        that equals its clock for none and would sign a second later."""
        # pylint: disable=import-outside-toplevel (make release's own modules)
        from context import Release
        from settings import ReleaseSettings
        from stages import keys
        large = os.path.join(work_dir("this-second"), "gigabyte")
        with open(large, "wb") as data:
            data.truncate(1 << 30)
        with tempfile.TemporaryDirectory() as work:
            release = Release(ReleaseSettings({b"QUORVANE_OPENPGP_KEY":
                                               os.fsencode(release_key())}), work)
            release.log = os.path.join(work, "release.log")
            release.set_version(VERSIONS[0].encode(), int(time.time()) - DAY)
            keys.run(release)
            try:
                while time.time() % 1 > 0.2:  # early in a second, so gpg starts within it
                    time.sleep(0.05)
                now = int(time.time())
                release.signer.openpgp_sign(now, "--detach-sign", large)
            finally:
                release.signer.close()
        with gnupg_home() as home:
            packets = gpg(home, "--list-packets", large + ".sig")
        self.assertIn(b"created %d," % now, packets)

    def test_keys_that_expire_or_cannot_sign(self):
        folder = work_dir("expiring-keys")
        now = int(time.time())
        soon = openpgp_key(os.path.join(folder, "soon.asc"), made_now=True, expires="30d")
        refusal, _, said = self.release("soon", soon, now)
        self.assertIsNone(refusal)
        self.assertRegex(said, r"^make release: the OpenPGP key [0-9A-F]{40} \(.*\) expires on "
                               r"\d{4}-\d{2}-\d{2}, within 90 days")
        self.assertEqual(len(said.splitlines()), 1, said)

        expired = openpgp_key(os.path.join(folder, "expired.asc"), expires="1y")  # from 2020
        certifying = os.path.join(folder, "certifying.asc")
        with gnupg_home() as home:
            gpg(home, "--passphrase", "", "--quick-generate-key", "Certifies Only <c@x.invalid>",
                "ed25519", "cert", "never")
            with open(certifying, "wb") as secret:
                secret.write(gpg(home, "--armor", "--export-secret-keys"))
        revoked = os.path.join(folder, "revoked.asc")
        with gnupg_home() as home:
            gpg(home, "--passphrase", "", "--quick-generate-key", "Revoked <r@x.invalid>",
                "ed25519", "sign", "never")
            fingerprint = gpg(home, "--with-colons", "--list-keys").split(b"\nfpr:")[1].split(
                b":")[8].decode()
            with open(os.path.join(home, "openpgp-revocs.d", fingerprint + ".rev"), "rb") as made:
                gpg(home, "--import", input=made.read().replace(b"\n:-----", b"\n-----"))
            with open(revoked, "wb") as secret:
                secret.write(gpg(home, "--armor", "--export-secret-keys"))
        for case, key, reason in (("expired", expired, "expired on 2020-12-31"),
                                  ("cannot sign", certifying, "cannot sign"),
                                  ("revoked", revoked, "%s (Revoked <r@x.invalid>) is revoked"
                                   % fingerprint)):
            with self.subTest(refused=case):
                refusal, dist, _ = self.release(case.replace(" ", "-"), key, now)
                self.assertIsNotNone(refusal)
                self.assertEqual(len(refusal.splitlines()), 1)
                self.assertIn(reason, refusal)
                self.assertNotIn("apt", os.listdir(dist))

    def test_two_keys_held_by_gpg_agent(self):
        """While keys change: both named by fingerprint, held by the agent,
        sign the same bytes as both from one file."""
        folder = work_dir("two-held-keys")
        new = openpgp_key(os.path.join(folder, "new.asc"), "New <new@x.invalid>", made_now=True)
        both = os.path.join(folder, "both.asc")
        with gnupg_home() as home:
            gpg(home, "--import", release_key(), new)
            with open(both, "wb") as secret:
                secret.write(gpg(home, "--armor", "--export-secret-keys"))
        held = key_holders.release_managers_home(self)
        key_holders.held_openpgp_key(held, both, HELD_PASSPHRASE)
        names = ",".join(key_holders.secret_keys(held))
        now = int(time.time())
        refusal, from_file, _ = self.release("two-from-a-file", both, now)
        self.assertIsNone(refusal)
        try:
            refusal, in_agent, _ = self.release("two-in-the-agent", names, now,
                                                {b"GNUPGHOME": os.fsencode(held)})
        finally:
            key_holders.stop_agent(held)
        self.assertIsNone(refusal)
        self.assert_same_files(from_file, in_agent)

    def test_signed_by_two_keys(self):
        """While keys change, the metadata carries a signature from each:
        good by either key alone, as apt and dnf take it (and as
        verify-release and make publish check it), never by another key, and
        bad once changed."""
        folder = work_dir("two-keys")
        new = openpgp_key(os.path.join(folder, "new.asc"), "New <new@x.invalid>", made_now=True)
        other = openpgp_key(os.path.join(folder, "other.asc"), "Other <other@x.invalid>")
        both = os.path.join(folder, "both.asc")
        with gnupg_home() as home:
            gpg(home, "--import", release_key(), new)
            with open(both, "wb") as secret:
                secret.write(gpg(home, "--armor", "--export-secret-keys"))
        refusal, dist, _ = self.release("two-keys", both, int(time.time()))
        self.assertIsNone(refusal)
        suite = os.path.join(dist, "apt", "dists", "stable")
        in_release = os.path.join(suite, "InRelease")
        detached = [os.path.join(suite, "Release.gpg"), os.path.join(suite, "Release")]
        repomd = os.path.join(dist, "yum", "stable", "repodata", "repomd.xml")
        for signed in ([in_release], detached, [repomd + ".asc", repomd]):
            with self.subTest(signed=os.path.basename(signed[0])):
                for key, good in ((release_key(), True), (new, True), (other, False)):
                    self.assertEqual(openpgp.signed_by(key + ".gpg", *signed).good, good)
        with open(in_release, "rb") as text:
            changed = text.read().replace(b"Suite: stable", b"Suite: stablf")
        with open(in_release, "wb") as text:
            text.write(changed)
        self.assertFalse(openpgp.signed_by(release_key() + ".gpg", in_release).good)
