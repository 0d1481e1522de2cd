"""The OpenPGP keys make release signs with: one made after the commit it
releases, one about to expire, one expired, one that cannot sign. Each
through make release's own stages, from the keys to the signed
repositories, on packages already built."""

import contextlib
import glob
import io
import os
import subprocess
import time
import unittest

from agent_testing import work_dir
from releasing import (VERSIONS, files_of, gnupg_home, gpg, openpgp_key, release_key,
                       release_stages, released_dist)
import openpgp  # make release's own, put on the path by releasing

DAY = 86400


def agent_packages():
    return [path for path in glob.glob(os.path.join(released_dist(VERSIONS[0]), "*"))
            if os.path.basename(path).startswith(("quorvane-agent_", "quorvane-agent-"))
            and path.endswith((".deb", ".rpm"))]


class OpenPGPKeys(unittest.TestCase):
    needs = {"windows"}
    uses = {"releases"}

    def release(self, name, key, release_time):
        """(what it refused with or None, dist/, what it said on stderr)."""
        dist = work_dir("openpgp-keys-" + name)
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            refusal = release_stages(dist, VERSIONS[0], key, agent_packages(), release_time)
        return refusal, dist, said.getvalue()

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
        self.assertEqual(files_of(first), files_of(again))
        for name in files_of(first):
            with self.subTest(same=name), open(os.path.join(first, name), "rb") as one, \
                    open(os.path.join(again, name), "rb") as other:
                self.assertEqual(one.read(), other.read())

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
        for case, key, reason in (("expired", expired, "expired on 2020-12-31"),
                                  ("cannot sign", certifying, "cannot sign")):
            with self.subTest(refused=case):
                refusal, dist, _ = self.release(case.replace(" ", "-"), key, now)
                self.assertIsNotNone(refusal)
                self.assertEqual(len(refusal.splitlines()), 1)
                self.assertIn(reason, refusal)
                self.assertNotIn("apt", os.listdir(dist))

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
                    self.assertEqual(openpgp.signed_by(key + ".gpg", *signed), good)
        with open(in_release, "rb") as text:
            changed = text.read().replace(b"Suite: stable", b"Suite: stablf")
        with open(in_release, "wb") as text:
            text.write(changed)
        self.assertFalse(openpgp.signed_by(release_key() + ".gpg", in_release))
