"""A change of the repositories' OpenPGP key, as a fleet lives through it:
a machine subscribed while the repositories are signed by key A alone, as
the README says, upgrades through a release signed by A and B (whose
keyring package holds both) to one signed by B alone, with no step on the
machine; one that missed the middle release is refused, and says why.
Real apt-get and dnf, in throwaway roots, on repositories that make
release's own stages sign."""

import glob
import os
import re
import shutil
import tempfile
import time
import unittest

from agent_testing import CONFIG, work_dir
from clients import ImageMachine
from releasing import (VERSIONS, assert_refused, gnupg_home, gpg, openpgp_key, release_key,
                       release_stages, released_dist)
from repositories_test import AptMachine, YumMachine
from servers import Registry
import checksums  # make release's own, put on the path by releasing
import dist_names

# The keyring package's version in each release; the agent stays 1.2.4
# from the second on.
TRANSITION, NEW_KEY_ONLY = "1.2.4", "1.2.5"


def keys(kind):
    """Key A (the released packages'), a key B made now, a file holding
    both secret keys as gpg exports them, and each one's public keyring;
    in folders of `kind`'s (the apt and dnf groups run side by side)."""
    folder = work_dir("rotation-keys-" + kind)
    new = openpgp_key(os.path.join(folder, "b.asc"), "Quorvane New Key <new@quorvane.example>",
                      made_now=True)
    both = os.path.join(folder, "a-and-b.asc")
    with gnupg_home() as home:
        gpg(home, "--import", release_key(), new)
        with open(both, "wb") as secret:
            secret.write(gpg(home, "--armor", "--export-secret-keys"))
        with open(both + ".gpg", "wb") as public:
            public.write(gpg(home, "--export"))
    return {"a": release_key(), "b": new, "a and b": both}


def releases(kind):
    """The three releases' dist/ folders: 1.2.3 signed by A as make release
    made it, then the transition (A and B), then B alone."""
    found = {"a": released_dist(VERSIONS[0])}
    key = keys(kind)
    agent = [path for path in glob.glob(os.path.join(released_dist(VERSIONS[1]), "*"))
             if re.search(r"/quorvane-agent[-_][^/]*\.(deb|rpm)$", path)]
    for name, version in (("a and b", TRANSITION), ("b", NEW_KEY_ONLY)):
        dist = work_dir("rotation-release-%s-%s" % (kind, name.replace(" ", "-")))
        refusal = release_stages(dist, version, key[name], agent, int(time.time()))
        assert refusal is None, refusal
        found[name] = dist
    return found, key


class KeyRotation:
    def serve(self, served, dist):
        shutil.rmtree(served, ignore_errors=True)
        shutil.copytree(dist, served)

    def assert_no_warning(self, result):
        self.assert_ok(result)
        said = (result.stdout + result.stderr).decode(errors="replace")
        self.assertNotRegex(said, r"(?im)^(W:|warning)", said)

    def test_rotation(self):
        dists, key = releases(self.KIND)
        served = os.path.join(CONFIG["work_dir"], "%s-rotation-served" % self.KIND)
        skipped_served = os.path.join(CONFIG["work_dir"], "%s-rotation-skipped" % self.KIND)
        self.serve(served, dists["a"])
        self.serve(skipped_served, dists["a"])
        root = self.throwaway_root(work_dir("%s-rotation-root" % self.KIND))
        self.assert_ok(self.subscribe_and_install(root, served))
        self.assert_keyring(root, key["a"] + ".gpg")

        with self.subTest(release="signed by A and B"):
            self.serve(served, dists["a and b"])
            self.assert_no_warning(self.update(root))
            self.assert_no_warning(self.upgrade(root))
            self.assert_agent(root, VERSIONS[1])
            self.assert_keyring(root, key["a and b"] + ".gpg")
        with self.subTest(release="signed by B alone"):
            self.serve(served, dists["b"])
            self.assert_ok(self.update(root))
            self.assert_ok(self.upgrade(root))
            self.assert_agent(root, VERSIONS[1])
            self.assert_keyring(root, key["b"] + ".gpg")

        with self.subTest(machine="one that missed the transition"):
            missed = self.throwaway_root(work_dir("%s-rotation-missed-root" % self.KIND))
            self.assert_ok(self.subscribe_and_install(missed, skipped_served))
            self.serve(skipped_served, dists["b"])
            refused = self.update(missed)
            # apt keeps the indexes it had, and says why with a warning; dnf fails.
            self.assertEqual(refused.returncode != 0, self.UPDATE_FAILS)
            self.assertRegex((refused.stdout + refused.stderr).decode(errors="replace"),
                             self.WHY_REFUSED)
            self.upgrade(missed)
            self.assert_agent(missed, VERSIONS[0])
            self.assert_keyring(missed, key["a"] + ".gpg")


class AptKeyRotation(AptMachine, KeyRotation, unittest.TestCase):
    UPDATE_FAILS = False
    WHY_REFUSED = r"NO_PUBKEY [0-9A-F]{16}"


class YumKeyRotation(YumMachine, KeyRotation, unittest.TestCase):
    UPDATE_FAILS = True
    WHY_REFUSED = r"(?i)signature|GPG"


def sign_image(served, key, version, image, release):
    """make publish's image signatures of `version` (its image in the
    folder `release`), for every tag it pushes, signed with the keys of the
    key file `key`, added to the lookaside tree `served` as the upload
    adds them."""
    # pylint: disable=import-outside-toplevel (make publish's own modules)
    from publishing import image_signatures
    from publishing.publication import Publication
    from settings import PublishSettings
    from signer import Signer
    with tempfile.TemporaryDirectory() as work:
        publication = Publication(PublishSettings({}), work)
        publication.log = os.path.join(work, "publish.log")
        publication.registry, publication.version, publication.release = image, version, release
        publication.served_tree, publication.keyring = served, key + ".gpg"
        publication.signer = Signer(publication)
        try:
            publication.signer.load_openpgp(key, int(time.time()))
            image_signatures.run(publication)
        finally:
            publication.signer.close()
        shutil.copytree(publication.new_tree, served, dirs_exist_ok=True)


class ImageKeyRotation(unittest.TestCase):
    """1.2.4's image signed by A, then by A and B as the transition's
    publish signs it, then 1.2.5's by B alone (the same image: signatures
    name a digest and a tag): a machine that trusts A alone and one that
    trusts B alone each pull what its key signed, and refuse the rest."""

    needs = {"windows"}
    uses = {"releases"}

    def test_rotation(self):
        key = keys("image")
        served = work_dir("image-rotation-served")
        release = released_dist(VERSIONS[1])
        later = work_dir("image-rotation-" + NEW_KEY_ONLY)
        os.symlink(os.path.join(release, dist_names.image(VERSIONS[1])),
                   os.path.join(later, dist_names.image(NEW_KEY_ONLY)))
        with Registry(work_dir("image-rotation-registry")) as registry:
            image = registry.address + "/quorvane/agent"
            publisher = ImageMachine("image-rotation-publisher", registry.address, image,
                                     "file://" + served)
            self.addCleanup(publisher.close)
            trusting = {}
            for name in ("a", "b"):
                trusting[name] = ImageMachine("image-machine-trusting-" + name,
                                              registry.address, image, "file://" + served,
                                              key[name] + ".gpg")
                self.addCleanup(trusting[name].close)
            if not publisher.can_run():
                self.skipTest("rootless podman cannot run here: no subordinate IDs for this user")
            for tag in (VERSIONS[1], NEW_KEY_ONLY):
                pushed = publisher.run(["skopeo", "copy", "--quiet", "--all",
                                        "--preserve-digests", "oci-archive:" + os.path.join(
                                            release, dist_names.image(VERSIONS[1])),
                                        "docker://%s:%s" % (image, tag)])
                self.assertEqual(pushed.returncode, 0, pushed.stderr)

            for signed_by, version, dist, pulls in (
                    ("a", VERSIONS[1], release, {"a": True, "b": False}),
                    ("a and b", VERSIONS[1], release, {"a": True, "b": True}),
                    ("b", NEW_KEY_ONLY, later, {"a": False, "b": True})):
                sign_image(served, key[signed_by], version, image, dist)
                for machine, pulled in sorted(pulls.items()):
                    with self.subTest(signed_by=signed_by, trusting=machine):
                        result = trusting[machine].pull("%s:%s" % (image, version))
                        self.assertEqual(result.returncode == 0, pulled, result.stderr)
            with self.subTest(trusting="a", after="b alone"):
                result = trusting["a"].pull("%s:%s" % (image, VERSIONS[1]))
                self.assertEqual(result.returncode, 0, result.stderr)


class PublishedKeyChange(unittest.TestCase):
    """make publish through the change: 1.2.3 served, signed by A; the
    transition's release, signed by A and B, published over it; then B's
    alone, refused while a served .rpm that A alone signed is still listed
    (a machine that trusts B alone could not install it), one version
    after another as DROP= takes them out. Each time the served metadata
    was signed by other keys than the release's, so the served .rpm files
    are checked again, against the new keys."""

    needs = {"windows"}
    uses = {"releases", "published"}

    def test_publishing_through_the_change(self):
        # pylint: disable=import-outside-toplevel (the publishing tests' own)
        from publish_test import published_once, publish
        dists, key = releases("publish")
        site = work_dir("key-change-site")
        shutil.copytree(published_once(), site, symlinks=True, dirs_exist_ok=True)
        for name, version in (("a and b", TRANSITION), ("b", NEW_KEY_ONLY)):
            publishable(dists[name], version)
        done = publish(site, TRANSITION, key=key["a and b"], release=dists["a and b"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout.decode(),
                         r"(?m)^yum stable: published anew; serves 1\.2\.3, 1\.2\.4$")
        for drop, first_refused in (([], VERSIONS[0]), (["DROP=" + VERSIONS[0]], TRANSITION)):
            with self.subTest(drop=drop):
                refused = publish(site, NEW_KEY_ONLY, *drop, key=key["b"], release=dists["b"])
                assert_refused(self, refused, "served: yum/stable/packages/quorvane-agent-%s-"
                                              "1.aarch64.rpm is not signed by the release's key "
                                              "(after a change of key, DROP= the versions "
                                              "signed by the old key alone)" % first_refused)


def publishable(dist, version):
    """A dist/ of release_stages' as make publish takes it: its SHA256SUMS,
    and the SBOM's name, which gives the version (the SBOM is not read)."""
    with open(os.path.join(dist, "quorvane-agent-%s.cdx.json" % version), "w",
              encoding="ascii") as sbom:
        sbom.write("{}\n")
    names = sorted(name for name in os.listdir(dist) if os.path.isfile(os.path.join(dist, name))
                   and name != "SHA256SUMS")
    checksums.write(dist, names, os.path.join(dist, "SHA256SUMS"))
