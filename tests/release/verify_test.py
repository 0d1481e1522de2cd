"""make verify-release as a reviewer runs it: the signed release of the
release test, downloaded, checked from another clone that has no keys;
then a download with faults that only the rebuild can tell."""

import os
import re
import shlex
import shutil
import subprocess
import unittest
import zipfile

import targets
from agent_testing import CONFIG, work_dir
from packages_test import released
from release_test import ReleaseFiles
from repositories_test import readme_block
from releasing import (ELSEWHERE, PRERELEASE, TIME_STAMPED, VERSIONS, archive_file,
                       assert_refused, clone, files_of, make_release, package_files,
                       release_checkout, release_keys, released_dist, revoked_keyring, sign_rpm,
                       signing_arguments)

VERSION = VERSIONS[0]
SAME = ("same", "same but for its signatures")


def verify(checkout, *arguments):
    """make verify-release, always elsewhere: the first one's rebuild in a
    fresh worktree is the witness that a release does not depend on where,
    when or by whom it is made."""
    return make_release(checkout, *arguments, target="verify-release", **ELSEWHERE)


def verdicts(result):
    """make verify-release's lines, by file."""
    found = {}
    for line in result.stdout.decode(errors="replace").splitlines():
        match = re.match(r"^(\S+): (.*)$", line)
        if match:
            found[match.group(1)] = match.group(2)
    return found


class Verifying(ReleaseFiles):
    """make verify-release from a clone of its own that has the tags and no
    keys, in another folder (`CLONE` below it); each version's worktree is
    made once and built in again."""

    needs = {"windows"}
    uses = {"releases"}
    timeout = 1800
    processors = 2  # make release, with JOBS
    CLONE = None

    @classmethod
    def setUpClass(cls):
        cls.dist, cls.keys = released_dist(VERSION), release_keys()
        cls.checkout = clone(release_checkout(), os.path.join(
            "elsewhere", "a-longer-folder-name", cls.CLONE))

    def assert_whole_download_same(self, release, folder, keyring):
        """All of `release` downloaded, verified with its keys: a verdict for
        every file, each the same; the verdicts."""
        download = work_dir(folder)
        shutil.copytree(released_dist(release), download, dirs_exist_ok=True)
        result = verify(self.checkout, "RELEASE=" + download,
                        "ALLOWED_SIGNERS=" + os.path.join(self.keys, "allowed_signers"),
                        "KEYRING=" + os.path.join(download, keyring))
        found = verdicts(result)
        self.assertEqual(sorted(found), files_of(download), result.stdout.decode())
        self.assertEqual({name: verdict for name, verdict in found.items()
                          if verdict not in SAME}, {}, result.stderr.decode())
        self.assertEqual(result.returncode, 0)
        return found


class VerifyCandidate(Verifying, unittest.TestCase):
    """The release candidate, checked in a clone of its own: its rebuild,
    of another commit than 1.2.3's, runs beside that one."""

    CLONE = "candidate-clone"

    def test_a_candidate_whose_commit_carries_its_release(self):
        """The release candidate: its commit carries its release's tag too,
        and the rebuild is of the candidate all the same."""
        self.assert_whole_download_same(PRERELEASE, "downloaded-candidate",
                                        "quorvane-archive-keyring.gpg")


class VerifyRefusals(Verifying, unittest.TestCase):
    """What make verify-release refuses before any rebuild, in a clone of
    its own: no build to wait for."""

    CLONE = "refusals-clone"
    processors = 1
    timeout = 600

    def test_refusals(self):
        unknown = work_dir("unknown-version")
        with open(os.path.join(unknown, "SHA256SUMS"), "w", encoding="ascii") as sums:
            sums.write("%s  quorvane-agent-9.9.9.cdx.json\n" % ("0" * 64))
        with self.subTest(refused="no such tag"):
            assert_refused(self, verify(self.checkout, "RELEASE=" + unknown), "no tag v9.9.9")
        with self.subTest(refused="no SHA256SUMS"):
            assert_refused(self, verify(self.checkout, "RELEASE=" + work_dir("empty-download")),
                                 "has no SHA256SUMS")
        with self.subTest(refused="no folder given"):
            assert_refused(self, verify(self.checkout), "RELEASE=")
        # A KEYRING= that is no keyring stops the check before the rebuild,
        # naming it; no file is called DIFFERENT for it.
        download = work_dir("keyring-download")
        for name in ("SHA256SUMS", "quorvane-agent-%s.cdx.json" % VERSION):
            shutil.copy(os.path.join(self.dist, name), download)
        broken = os.path.join(work_dir("broken-keyrings"), "broken.asc")
        with open(broken, "w", encoding="ascii") as armored:
            armored.write("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nnot a key\n"
                          "-----END PGP PUBLIC KEY BLOCK-----\n")
        for keyring in ("/etc/hostname", broken):
            with self.subTest(refused="no keyring", keyring=keyring):
                result = verify(self.checkout, "RELEASE=" + download, "KEYRING=" + keyring)
                assert_refused(self, result, "KEYRING=%s is no OpenPGP keyring" % keyring)
                self.assertNotIn(b"DIFFERENT", result.stdout)
        with self.subTest(refused="no signers"):
            result = verify(self.checkout, "RELEASE=" + download, "ALLOWED_SIGNERS=/etc/hostname")
            assert_refused(self, result, "ALLOWED_SIGNERS=/etc/hostname lists no signer's key")
            self.assertNotIn(b"DIFFERENT", result.stdout)
        # A signed executable that cannot be taken out of a file SHA256SUMS
        # lists stops the check: the rebuild would pack the unsigned one,
        # and call the .zip and the .msi DIFFERENT for it.
        windows = targets.windows_target()
        for packing, reason in ((archive_file(VERSION, windows)[0], "cannot take"),
                                (package_files(VERSION)[("msi", windows.name)], "holds no")):
            with self.subTest(refused="nothing to take out of " + packing):
                download = work_dir("unreadable-download")
                with open(os.path.join(self.dist, packing), "rb") as whole:
                    start = whole.read(5000)
                with open(os.path.join(download, packing), "wb") as cut:
                    cut.write(start)
                shutil.copy(os.path.join(self.dist, "quorvane-agent-%s.cdx.json" % VERSION),
                            download)
                sums = subprocess.run(["sha256sum", "--", *files_of(download)], cwd=download,
                                      capture_output=True, check=True).stdout
                with open(os.path.join(download, "SHA256SUMS"), "wb") as written:
                    written.write(sums)
                assert_refused(self, verify(self.checkout, "RELEASE=" + download),
                               "%s %s" % (reason, windows.executable))


class VerifyRelease(Verifying, unittest.TestCase):
    """1.2.3 as it was signed, whole and in part: its worktree is built
    once, then checked again with other downloads. (Its faults and the
    witness are a group of their own, VerifyFaults, in a clone of its
    own, beside it.)"""

    CLONE = "verify-clone"

    def test_signed_release_is_the_tag(self):
        """The signed release, its Windows signatures time-stamped."""
        found = self.assert_whole_download_same(TIME_STAMPED, "downloaded-release",
                                                "quorvane-archive-keyring.asc")
        windows = targets.windows_target()
        for name in (archive_file(VERSION, windows)[0],
                     package_files(VERSION)[("msi", windows.name)],
                     package_files(VERSION)[("rpm", targets.linux_targets()[0].name)],
                     "apt/dists/stable/InRelease", "SHA256SUMS.sig"):
            self.assertEqual(found[name], "same but for its signatures", name)
        for name in (package_files(VERSION)[("deb", targets.linux_targets()[0].name)],
                     "quorvane-agent-%s-oci.tar" % VERSION, "quorvane-agent-%s.cdx.json" % VERSION,
                     "apt/dists/stable/Release"):
            self.assertEqual(found[name], "same", name)

    def test_readmes_order(self):
        """README's check, followed as written: the keys fetched once and
        kept, the release's folder downloaded by its loop over SHA256SUMS
        from a tree laid out as make publish serves it, the signature and
        the checksums checked, then make verify-release over that folder.
        (Keys kept in the download folder itself: release_tools'
        KeptKeys.)"""
        home, served = work_dir("readme-home"), work_dir("readme-served")
        os.makedirs(os.path.join(served, "releases", VERSION), exist_ok=True)
        top = [name for name in os.listdir(self.dist)
               if os.path.isfile(os.path.join(self.dist, name))]
        for name in top:
            shutil.copy(os.path.join(self.dist, name), os.path.join(served, "releases", VERSION))
        shutil.copy(os.path.join(self.keys, "allowed_signers"), served)
        shutil.copy(os.path.join(self.dist, "quorvane-archive-keyring.gpg"), served)
        for marker in ("$BASE_URL/allowed_signers", "ssh-keygen -Y verify"):
            script = re.sub(r"(?m)^BASE_URL=.*$", "BASE_URL=file://" + served,
                            readme_block(marker))
            script = re.sub(r"(?m)^VERSION=.*$", "VERSION=" + VERSION, script)
            followed = subprocess.run(["sh", "-e", "-c", script], cwd=home, capture_output=True,
                                      env={**os.environ, "HOME": home})
            self.assertEqual(followed.returncode, 0, followed.stderr.decode(errors="replace"))
        download = os.path.join(home, "Downloads", "quorvane-agent-" + VERSION)
        self.assertEqual(files_of(download), sorted(top))
        command = readme_block("make verify-release RELEASE=").replace("\\\n", " ")
        line = next(line for line in command.splitlines() if "make verify-release" in line)
        line = line.replace("$HOME", home).replace("1.4.0", VERSION)
        arguments = [word for word in shlex.split(line) if "=" in word]
        found = self.assert_verified(verify(self.checkout, *arguments), download)
        self.assertEqual(found["SHA256SUMS.sig"], "same but for its signatures")

    def assert_verified(self, result, download):
        """Every file of `download` the same, the signature checked and its
        signer said; the verdicts."""
        found = verdicts(result)
        said = result.stdout.decode(errors="replace")
        self.assertEqual(sorted(found), files_of(download), said)
        self.assertEqual({name: verdict for name, verdict in found.items()
                          if not verdict.startswith(SAME)}, {}, said)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertIn("make verify-release: SHA256SUMS.sig checked: SHA256SUMS is signed by "
                      "release@quorvane.example", said)
        return found

    def test_some_of_the_files(self):
        """A download of a few files: what packs the signed files left out
        cannot be rebuilt, and is not held against the rest."""
        download = work_dir("partly-downloaded")
        windows, linux = targets.windows_target(), targets.linux_targets()[0]
        names = ["SHA256SUMS", package_files(VERSION)[("msi", windows.name)],
                 package_files(VERSION)[("deb", linux.name)],
                 package_files(VERSION)[("rpm", linux.name)]]
        for name in names:
            shutil.copy(os.path.join(self.dist, name), download)
        result = verify(self.checkout, "RELEASE=" + download)
        found = verdicts(result)
        self.assertEqual(sorted(found), sorted(names), result.stderr.decode())
        self.assertEqual({name: verdict for name, verdict in found.items()
                          if not verdict.startswith(SAME)}, {})
        self.assertEqual(result.returncode, 0)
        self.assertEqual(found[names[1]], "same but for its signatures")


class VerifyFaults(Verifying, unittest.TestCase):
    """1.2.3 with faults: its worktree is built once, then checked again
    with other downloads, and released in with the keys."""

    CLONE = "verify-faults-clone"

    def test_faults_only_the_rebuild_tells(self):
        download = work_dir("tampered-download")
        shutil.copytree(self.dist, download, dirs_exist_ok=True)
        windows = targets.windows_target()
        linux = targets.linux_targets()[0]
        zip_name, executable = archive_file(VERSION, windows)
        deb, rpm = (package_files(VERSION)[(form, linux.name)] for form in ("deb", "rpm"))

        # A byte of the signed executable's code, the zip made again around it.
        archive = os.path.join(download, zip_name)
        with zipfile.ZipFile(archive) as packed:
            members = {name: packed.read(name) for name in packed.namelist()}
        code = bytearray(members[executable])
        code[0x400 + 0x10] ^= 0xFF
        members[executable] = bytes(code)
        os.remove(archive)
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as packed:
            for name, data in members.items():
                packed.writestr(name, data)
        # A .deb from another commit under the right name (the next
        # release's); an .rpm from it too, signed with the release's own key.
        shutil.copyfile(released(VERSIONS[1], ("deb", linux.name)), os.path.join(download, deb))
        shutil.copyfile(released(VERSIONS[1], ("rpm", linux.name)), os.path.join(download, rpm))
        sign_rpm(os.path.join(download, rpm), os.path.join(self.keys, "openpgp.asc"))
        # A script that is in no SHA256SUMS, which must never run.
        marker = os.path.join(CONFIG["work_dir"], "ran-from-the-download")
        if os.path.exists(marker):
            os.remove(marker)
        os.makedirs(os.path.join(download, "tools"))
        script = os.path.join(download, "tools", "release.sh")
        with open(script, "w", encoding="ascii") as planted:
            planted.write("#!/bin/sh\ntouch %s\n" % marker)
        os.chmod(script, 0o755)
        # SHA256SUMS made anew for all but the script, signed by someone else.
        listed = [name for name in files_of(download)
                  if name not in ("SHA256SUMS", "SHA256SUMS.sig", "tools/release.sh")]
        sums = subprocess.run(["sha256sum", "--", *listed], cwd=download, capture_output=True,
                              check=True).stdout
        with open(os.path.join(download, "SHA256SUMS"), "wb") as written:
            written.write(sums)
        other = os.path.join(work_dir("other-ssh-key"), "key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other], check=True)
        os.remove(os.path.join(download, "SHA256SUMS.sig"))
        with open(os.path.join(download, "SHA256SUMS"), "rb") as text:
            subprocess.run(["ssh-keygen", "-q", "-Y", "sign", "-f", other, "-n", "file",
                            os.path.join(download, "SHA256SUMS")], stdin=text, check=True,
                           capture_output=True)

        result = verify(self.checkout, "RELEASE=" + download,
                        "ALLOWED_SIGNERS=" + os.path.join(self.keys, "allowed_signers"))
        found = verdicts(result)
        self.assertNotEqual(result.returncode, 0)
        self.assertFalse(os.path.exists(marker), "verify-release ran a file of the download")
        for name in (zip_name, deb, rpm):
            self.assertTrue(found[name].startswith("DIFFERENT"), (name, found[name]))
        self.assertEqual(found["tools/release.sh"], "DIFFERENT: not in SHA256SUMS")
        # The faults are named; what they did not touch stays the same.
        self.assertEqual(found[package_files(VERSION)[("deb", targets.linux_targets()[1].name)]],
                         "same")
        # Every file listed has its checksum: the zip, the .deb and the .rpm
        # are told by the rebuild alone. The signature is someone else's.
        self.assertTrue(found["SHA256SUMS.sig"].startswith("DIFFERENT"), found["SHA256SUMS.sig"])

    def test_signatures_of_a_key_revoked_since(self):
        """KEYRING= holds the release key's revocation: nothing it signed is
        taken as good, and the verdict says why."""
        download = work_dir("downloaded-after-a-revocation")
        linux = targets.linux_targets()[0]
        rpm = package_files(VERSION)[("rpm", linux.name)]
        signed = ["apt/dists/stable/InRelease", "apt/dists/stable/Release.gpg",
                  "yum/stable/repodata/repomd.xml.asc", rpm]
        # The archive keyring too: the rebuild makes its package from it.
        for name in ("SHA256SUMS", "quorvane-agent-%s.cdx.json" % VERSION,
                     "quorvane-archive-keyring.gpg", "apt/dists/stable/Release",
                     "yum/stable/repodata/repomd.xml", *signed):
            os.makedirs(os.path.dirname(os.path.join(download, name)), exist_ok=True)
            shutil.copy(os.path.join(self.dist, name), os.path.join(download, name))
        keyring = revoked_keyring(os.path.join(self.keys, "openpgp.asc"),
                                  os.path.join(work_dir("revoked-keyring"), "keyring.gpg"))
        result = verify(self.checkout, "RELEASE=" + download, "KEYRING=" + keyring)
        found = verdicts(result)
        self.assertNotEqual(result.returncode, 0)
        for name in signed:
            self.assertRegex(found[name], r"^DIFFERENT: signed by a revoked key, [0-9A-F]{16}",
                             name)
        self.assertEqual(found["apt/dists/stable/Release"], "same")

    def test_the_rebuild_released_with_keys_is_the_release(self):
        """The witness: in verify-release's worktree, built there elsewhere
        (another folder, umask, time zone and locale), make release with
        the release's keys gives the release, byte for byte, signatures and
        repositories included."""
        worktree = os.path.join(self.checkout, "build", "verify-release", VERSION)
        if not os.path.isdir(worktree):  # made by the first verify, unless this runs alone
            download = work_dir("witness-download")
            for name in ("SHA256SUMS", "quorvane-agent-%s.cdx.json" % VERSION):
                shutil.copy(os.path.join(self.dist, name), download)
            verify(self.checkout, "RELEASE=" + download)
        result = make_release(worktree, *signing_arguments(self.keys), **ELSEWHERE)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assert_same_releases(self.dist, os.path.join(worktree, "dist"))
