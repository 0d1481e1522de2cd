"""`make release` as the people who cut releases run it."""

import glob
import hashlib
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import tarfile
import time
import unittest
import zipfile

from agent_testing import CONFIG, work_dir
import key_holders
from stopping_test import Stopping
import targets
import timestamping
from releasing import (SIGNER, TEST_CHANGELOG, TIME_STAMPED, TOKEN_PIN, archive_file,
                       assert_refused, clone,
                       files_of, git, in_file_name, keyring_package_files, make_release,
                       openpgp_secrets, package_files, release_checkout, release_files,
                       release_keys, release_said, released_dist, releases_folder, runner,
                       signing_arguments)

class ReleaseFiles:
    """What the groups that read a dist/ share."""

    def unpack(self, version, packages, dist=None):
        """Checks `dist` (the release of `version` by default), which must
        hold the archives and `packages`, and returns the executables
        unpacked into a folder of this test's, by target."""
        dist = dist or released_dist(version)
        archives = {row.name: archive_file(version, row) for row in targets.targets()}
        names = {target: name for target, (name, _) in archives.items()}
        self.assertEqual(sorted(os.listdir(dist)),
                         sorted(["SHA256SUMS", *names.values(), *packages]))
        subprocess.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=dist, check=True)
        unpacked = work_dir("unpacked-%s-%s" % (self._testMethodName, version))
        executables = {}
        for target, name in names.items():
            executable = archives[target][1]
            folder = os.path.join(unpacked, target)
            if name.endswith(".zip"):
                with zipfile.ZipFile(os.path.join(dist, name)) as archive:
                    self.assertEqual(set(archive.namelist()), {"README.md", executable})
                    archive.extractall(folder)
            else:
                with tarfile.open(os.path.join(dist, name)) as archive:
                    members = {member.rstrip("/") for member in archive.getnames()}
                    self.assertEqual(members, {"README.md", "bin", executable})
                    archive.extractall(folder)
            executables[target] = os.path.join(folder, executable)
            os.chmod(executables[target], 0o755)
        return executables

    def assert_banners(self, executables, version):
        for target, path in executables.items():
            with self.subTest(target=target):
                self.assert_banner([*runner(target), path], version)

    def assert_banner(self, command, version):
        result = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL,
                                timeout=120, check=False)
        self.assertEqual(result.stdout, b"Quorvane Agent " + version + b"\n")
        self.assertEqual(result.returncode, 0)

    @staticmethod
    def digest(path):
        with open(path, "rb") as executable:
            return hashlib.sha256(executable.read()).hexdigest()

    def assert_same_releases(self, ours, theirs):
        """Every file of the two dist/ folders the same, byte for byte (the
        repositories' too); where one differs, diffoscope shows where."""
        self.assertEqual(files_of(ours), files_of(theirs))
        for name in files_of(ours):
            with self.subTest(file=name):
                mine, other = os.path.join(ours, name), os.path.join(theirs, name)
                if self.digest(mine) == self.digest(other):
                    continue
                shown = subprocess.run(["diffoscope", "--text", "-", mine, other],
                                       capture_output=True, stdin=subprocess.DEVNULL,
                                       timeout=600, check=False)
                self.fail("%s differs:\n%s" % (name, shown.stdout.decode(errors="replace")[:20000]))


class Release(ReleaseFiles, unittest.TestCase):
    """The releases of release.Releases, as their users take them: what
    1.2.3 holds and says, its SBOM, its signatures, its notes, and its
    time-stamped Windows signatures outliving their certificate."""

    needs = {"windows"}
    uses = {"releases"}

    def signed_executables(self):
        """1.2.3's executables, unpacked, after its dist/ is checked to hold
        every file a signed release has."""
        packages = [*package_files("1.2.3").values(), "quorvane-agent-1.2.3.cdx.json",
                    "SHA256SUMS.sig", "apt", "yum", "quorvane-archive-keyring.gpg",
                    "quorvane-archive-keyring.asc", "quorvane-agent-1.2.3-oci.tar",
                    *release_files("1.2.3"), *keyring_package_files("1.2.3")]
        return self.unpack("1.2.3", packages)

    def test_what_it_holds_and_says(self):
        self.assert_banners(self.signed_executables(), b"1.2.3")
        # Time stamps would make releases differ (the time-stamped one has them).
        self.assertEqual([line for line in release_said("1.2.3").decode().splitlines()
                          if "unsigned" in line],
                         ["make release: unsigned: no time stamp on the Windows signatures (no "
                          "TIMESTAMP_URL given)"])
        self.assertNotIn(b"unsigned", release_said(TIME_STAMPED))
        # The builder's own keyring is neither used nor changed.
        self.assertEqual(os.listdir(releases_folder("builders-gnupg")), ["pubring.kbx"])

    def test_sbom(self):
        self.check_sbom(released_dist("1.2.3"), b"1.2.3", self.signed_executables())

    def test_signatures(self):
        windows = targets.windows_target().name
        self.check_signatures(released_dist("1.2.3"), self.signed_executables()[windows])

    def test_release_notes(self):
        """The notes are the version's section of CHANGELOG.md, as it is."""
        with open(os.path.join(released_dist("1.2.3"), release_files("1.2.3")[0]),
                  encoding="utf-8") as notes:
            self.assertEqual(notes.read(), TEST_CHANGELOG[TEST_CHANGELOG.index("## [1.2.3]"):])

    def sbom_validator(self):
        """The validator with its node modules, installed by npm ci once
        for each lock file, in the source tree's build/ (kept from one
        make test to the next)."""
        source = os.path.join(CONFIG["source_dir"], "tests", "release", "sbom_validator")
        with open(os.path.join(source, "package-lock.json"), "rb") as lock:
            key = hashlib.sha256(lock.read()).hexdigest()[:16]
        validator = os.path.join(CONFIG["source_dir"], "build", "sbom-validator-" + key)
        if not os.path.isdir(validator):
            npm = shutil.which("npm")
            self.assertIsNotNone(npm, "npm is missing: the SBOM is validated with the CycloneDX "
                                      "library from the npm registry")
            installing = work_dir("sbom-validator")
            for name in ("package.json", "package-lock.json"):
                shutil.copy(os.path.join(source, name), installing)
            installed = subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--ignore-scripts"],
                                       cwd=installing, capture_output=True,
                                       stdin=subprocess.DEVNULL, timeout=600, check=False)
            self.assertEqual(installed.returncode, 0, installed.stderr.decode(errors="replace"))
            # Whole or not at all: a folder of that name is a finished install.
            os.replace(installing, validator)
        # The script from the tree as it is now.
        shutil.copy(os.path.join(source, "validate.js"), validator)
        return validator

    def check_sbom(self, dist, version, executables):
        """The SBOM: valid CycloneDX 1.5 by the CycloneDX validator, and
        describing the executables that were released."""
        sbom = os.path.join(dist, "quorvane-agent-%s.cdx.json" % in_file_name(version))
        validated = subprocess.run(["node", os.path.join(self.sbom_validator(), "validate.js"),
                                    sbom], capture_output=True, timeout=120, check=False)
        self.assertEqual(validated.returncode, 0, validated.stderr.decode(errors="replace"))

        with open(sbom, encoding="utf-8") as document:
            bom = json.load(document)
        agents = {c["name"] + " " + c["properties"][0]["value"]: c["hashes"][0]["content"]
                  for c in bom["components"] if c["type"] == "application"}
        self.assertEqual(agents, {"%s %s" % (row.executable, row.name):
                                  self.digest(executables[row.name])
                                  for row in targets.targets()})
        # Each agent depends on the packages of its C library, GCC's run-time
        # support and the C++ library, each named with its purl and arch.
        packages = {c["bom-ref"]: c for c in bom["components"] if c["type"] == "library"}
        for component in packages.values():
            self.assertRegex(component["purl"], r"^pkg:deb/debian/%s@[^?]+\?arch=[a-z0-9]+"
                             r"&distro=debian-\d+&upstream=\S+$" % re.escape(component["name"]))
        linked = {entry["ref"]: {packages[ref]["name"] for ref in entry["dependsOn"]}
                  for entry in bom["dependencies"]
                  if entry["ref"] not in ("quorvane-agent", "quorvane-agent-image")}
        host = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
        for row in targets.targets():
            with self.subTest(sbom=row.name):
                names = linked["quorvane-agent-" + row.name]
                self.assertEqual(len(names), 3, names)
                if row.is_windows:
                    c_library = "mingw-w64-x86-64-dev"
                else:  # Debian names a cross target's packages after its architecture
                    c_library = "libc6-dev" if row.deb == host else "libc6-dev-%s-cross" % row.deb
                self.assertIn(c_library, names)
        # The image: its digest, and the agent each platform holds.
        images = [c for c in bom["components"] if c["type"] == "container"]
        self.assertEqual(len(images), 1)
        with tarfile.open(os.path.join(dist, "quorvane-agent-%s-oci.tar"
                                       % in_file_name(version))) as layout:
            top = json.load(layout.extractfile("index.json"))["manifests"][0]
        self.assertEqual("sha256:" + images[0]["hashes"][0]["content"], top["digest"])
        held = {"quorvane:platform:linux/" + row.oci: "quorvane-agent-" + row.name
                for row in targets.linux_targets()}
        self.assertEqual({p["name"]: p["value"] for p in images[0]["properties"]}, held)
        self.assertIn({"ref": "quorvane-agent-image", "dependsOn": sorted(held.values())},
                      bom["dependencies"])
        self.assertIn("operating-system", [c["type"] for c in bom["components"]])
        tools = {t["name"] for t in bom["metadata"]["tools"]["components"]}
        self.assertIn("cmake", tools)

    def check_signatures(self, dist, exe_in_zip):
        """Every signature verifies, and a changed byte anywhere fails."""
        keys = keys_by_name()
        def verify_checksums(folder):
            with open(os.path.join(folder, "SHA256SUMS"), "rb") as sums:
                return subprocess.run(["ssh-keygen", "-Y", "verify", "-f", keys["allowed_signers"],
                                       "-I", SIGNER, "-n", "file", "-s",
                                       os.path.join(folder, "SHA256SUMS.sig")],
                                      stdin=sums, capture_output=True, check=False)

        def verify_authenticode(path):
            return subprocess.run(["osslsigncode", "verify", "-CAfile", keys["ca.pem"],
                                   "-in", path], capture_output=True, stdin=subprocess.DEVNULL,
                                  check=False)

        windows = targets.windows_target()
        msi = os.path.join(dist, package_files("1.2.3")[("msi", windows.name)])
        packed = work_dir("signed-msi-files")
        subprocess.run(["msiextract", "-C", packed, msi], check=True, capture_output=True)
        exe_in_msi = subprocess.run(["find", packed, "-name", "quorvane-agent.exe"],
                                    capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(verify_checksums(dist).returncode, 0, verify_checksums(dist).stderr)
        for path in (msi, exe_in_zip, *exe_in_msi):
            with self.subTest(signed=os.path.basename(path)):
                result = verify_authenticode(path)
                self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))
        self.assertEqual(len(exe_in_msi), 1)
        self.check_openpgp_signatures(dist, keys)

        tampered = work_dir("tampered-release")

        def changed_copy(path, offset):
            copy = os.path.join(tampered, os.path.basename(path))
            with open(path, "rb") as original:
                data = bytearray(original.read())
            data[offset] ^= 0x01
            with open(copy, "wb") as changed:
                changed.write(data)
            return copy

        shutil.copytree(dist, tampered, dirs_exist_ok=True)
        archive = package_files("1.2.3")[("deb", targets.linux_targets()[0].name)]
        changed_copy(os.path.join(dist, archive), 1000)
        checked = subprocess.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=tampered,
                                 capture_output=True, check=False)
        with self.subTest(changed="a byte of an archive"):
            self.assertNotEqual(checked.returncode, 0)
        with open(os.path.join(tampered, "SHA256SUMS"), "rb") as sums:
            text = sums.read()
        with open(os.path.join(tampered, "SHA256SUMS"), "wb") as sums:
            sums.write(text.replace(b"a", b"b", 1) if b"a" in text else text.replace(b"1", b"2", 1))
        with self.subTest(changed="a byte of SHA256SUMS"):
            self.assertNotEqual(verify_checksums(tampered).returncode, 0)
        with self.subTest(changed="a byte of the signed executable"):
            changed = changed_copy(exe_in_zip, 0x400)
            self.assertNotEqual(verify_authenticode(changed).returncode, 0)

        # No key, password or certificate in what the release wrote.
        with open(keys["password"], "rb") as password:
            secrets = [password.read()]
        secrets += openpgp_secrets(keys["openpgp.asc"])
        for folder in (dist, os.path.join(release_checkout(), "build")):
            for base, _, files in os.walk(folder):
                for name in files:
                    with open(os.path.join(base, name), "rb") as written:
                        data = written.read()
                    for secret in secrets:
                        self.assertNotIn(secret, data, os.path.join(base, name))

    def check_openpgp_signatures(self, dist, keys):
        """The repositories' metadata and each .rpm signed by the test's
        OpenPGP key, which is the keyring the release ships."""
        keyring = keys["openpgp.asc"] + ".gpg"
        signed_files = []
        for channel in ("stable", "prerelease"):  # a release goes to both
            suite = os.path.join(dist, "apt", "dists", channel)
            repomd = os.path.join(dist, "yum", channel, "repodata", "repomd.xml")
            signed_files += [[os.path.join(suite, "InRelease")],
                             [os.path.join(suite, "Release.gpg"), os.path.join(suite, "Release")],
                             [repomd + ".asc", repomd]]
        for signed in signed_files:
            with self.subTest(signed=os.path.relpath(signed[0], dist)):
                for shipped in (keyring, os.path.join(dist, "quorvane-archive-keyring.gpg")):
                    checked = subprocess.run(["gpgv", "--keyring", shipped, *signed],
                                             capture_output=True, check=False)
                    self.assertEqual(checked.returncode, 0, checked.stderr)
        database = work_dir("rpm-keys")
        subprocess.run(["rpmkeys", "--dbpath", database, "--import",
                        os.path.join(dist, "quorvane-archive-keyring.asc")], check=True)
        rpms = [os.path.join(dist, name) for name in os.listdir(dist) if name.endswith(".rpm")]
        rpms += glob.glob(os.path.join(dist, "yum", "*", "packages", "*.rpm"))
        # Beside dist/ and in each channel; the keyring package too.
        self.assertEqual(len(rpms), 3 * (len(targets.linux_targets()) + 1))
        for rpm in rpms:
            checked = subprocess.run(["rpmkeys", "--dbpath", database, "--checksig", rpm],
                                     capture_output=True, check=False)
            self.assertIn(b"signatures OK", checked.stdout, rpm)

    def test_time_stamps(self):
        """With a time-stamping authority, the Windows signatures outlive
        their certificate (30 days): checked a year on, the time-stamped
        files pass, and a file of the release without time stamps fails."""
        keys = keys_by_name()
        dist = released_dist(TIME_STAMPED)
        windows = targets.windows_target()
        zip_name, executable = archive_file("1.2.3", windows)
        msi = package_files("1.2.3")[("msi", windows.name)]
        a_year_on = str(int(time.time()) + 365 * 86400)

        def verified(path):
            checked = subprocess.run(["osslsigncode", "verify", "-CAfile", keys["ca.pem"],
                                      "-TSA-CAfile", keys["ca.pem"], "-time", a_year_on,
                                      "-in", path], capture_output=True, stdin=subprocess.DEVNULL,
                                     check=False)
            return checked.returncode, checked.stdout.decode(errors="replace")

        def from_zip(folder, name):
            out = os.path.join(work_dir("time-stamped-" + name), executable)
            with zipfile.ZipFile(os.path.join(folder, zip_name)) as archive, \
                    open(out, "wb") as written:
                written.write(archive.read(executable))
            return out

        for path in (from_zip(dist, "executable"), os.path.join(dist, msi)):
            with self.subTest(time_stamped=os.path.basename(path)):
                status, said = verified(path)
                self.assertEqual(status, 0, said)
                self.assertIn("Timestamp Server Signature verification: ok", said)
                self.assertIn("Signature verification: ok", said)
        status, said = verified(from_zip(released_dist("1.2.3"), "executable-without"))
        self.assertNotEqual(status, 0, said)
        self.assertIn("Timestamp is not available", said)
        self.assertIn("certificate has expired", said)


# The version test_a_version_given_outright releases (the group's first
# test, by name): any text, make code in it included. The groups' later
# releases are of it too, so that they build nothing again: which version
# they release is nothing to what they stop on.
GIVEN_VERSION = b'2.0 "beta" $(shell touch made-by-make)${shell touch made-by-make-too}'


def keys_by_name():
    """The releases' keys (throwaway_keys), by name."""
    return {name: os.path.join(release_keys(), name) for name in os.listdir(release_keys())}


class ReleaseRefusals(ReleaseFiles, Stopping, unittest.TestCase):
    """When make release stops, in a clone of the releases' checkout whose
    dist/ holds 1.2.4: a time-stamping authority that fails, uncommitted
    changes, no tag, a changelog without the version's section; each says
    why on one line and leaves dist/ as it was. A version given outright,
    any text, which stays text. And make release stopped by the signals
    users send (stopping_test.py). Once the version given outright is
    built, the others release it too, built by then."""

    needs = {"windows"}
    uses = {"releases"}
    processors = 2  # make release, with JOBS
    timeout = 1200  # below VerifyRelease's: the longest after the fixture starts first

    @classmethod
    def setUpClass(cls):
        cls.checkout = clone(release_checkout(), "refusals-checkout")
        shutil.copytree(released_dist("1.2.4"), os.path.join(cls.checkout, "dist"))

    def dist_now(self):
        dist = os.path.join(self.checkout, "dist")
        return {name: self.digest(os.path.join(dist, name)) for name in files_of(dist)}

    def test_time_stamps_that_fail(self):
        """An authority that answers badly, or not at all, stops the release."""
        before = self.dist_now()
        keys = keys_by_name()
        authority = work_dir("failing-time-stamping-authority")
        timestamping.make_authority(authority, keys["ca.key"], keys["ca.pem"])
        signing = signing_arguments(release_keys())
        with timestamping.authority(authority, answer="garbage") as url:
            refused = {url: make_release(self.checkout, *signing, b"VERSION=" + GIVEN_VERSION,
                                         "TIMESTAMP_URL=" + url)}
        # Nothing listens on a port below 1024 that no test takes.
        nobody = "http://127.0.0.1:1/"
        refused[nobody] = make_release(self.checkout, *signing, b"VERSION=" + GIVEN_VERSION,
                                       "TIMESTAMP_URL=" + nobody)
        for url, result in refused.items():
            with self.subTest(refused=url):
                assert_refused(self, result, "with a time stamp from " + url)
                self.assertEqual(self.dist_now(), before)

    def test_tokens_that_do_not_serve(self):
        """Each thing that can go wrong with a PKCS#11 token stops the
        release before it builds, on one line that says what to do; a PIN
        in the URI is refused without being repeated."""
        keys = keys_by_name()
        folder = work_dir("refused-tokens")
        token = key_holders.Token(os.path.join(folder, "token"), keys["signer.key"], TOKEN_PIN)
        chain = key_holders.certificate_chain(os.path.join(folder, "chain.pem"),
                                              keys["signer.pem"], keys["ca.pem"])
        wrong_pin = key_holders.private_file(os.path.join(folder, "wrong-pin"), "000000")
        before = self.dist_now()
        good = {"AUTHENTICODE_KEY": token.uri, "AUTHENTICODE_CERTIFICATE": chain,
                "PKCS11_MODULE": token.module, "AUTHENTICODE_PIN_FILE": token.pin_file}
        other_token = token.uri.replace("token=" + key_holders.TOKEN, "token=another")
        other_object = token.uri.replace("object=" + key_holders.KEY_OBJECT, "object=another")
        for case, changed, reason in (
                ("no such module", {"PKCS11_MODULE": "/nonexistent/pkcs11.so"},
                 "PKCS11_MODULE=/nonexistent/pkcs11.so: no such PKCS#11 module"),
                ("a module that is none", {"PKCS11_MODULE": "/etc/hostname"},
                 "PKCS11_MODULE= is no PKCS#11 module that loads"),
                ("no such token", {"AUTHENTICODE_KEY": other_token}, "no such token or key"),
                ("no such object", {"AUTHENTICODE_KEY": other_object}, "no such token or key"),
                ("the wrong PIN", {"AUTHENTICODE_PIN_FILE": wrong_pin},
                 "the token refused the PIN"),
                ("a PIN in the URI", {"AUTHENTICODE_KEY": token.uri + ";pin-value=" + TOKEN_PIN},
                 "AUTHENTICODE_KEY= holds the token's PIN: take it out of the URI"),
                ("no certificate", {"AUTHENTICODE_CERTIFICATE": None},
                 "AUTHENTICODE_KEY= needs AUTHENTICODE_CERTIFICATE= too"),
                ("no PIN", {"AUTHENTICODE_PIN_FILE": None},
                 "give the token's PIN in AUTHENTICODE_PIN_FILE= or QUORVANE_AUTHENTICODE_PIN"),
                ("a token and a PKCS#12 file", {"AUTHENTICODE_PKCS12": keys["signer.p12"]},
                 "give AUTHENTICODE_KEY= (a key on a token) or AUTHENTICODE_PKCS12=, not both")):
            given = {**good, **changed}
            arguments = ["%s=%s" % item for item in sorted(given.items()) if item[1] is not None]
            with self.subTest(refused=case):
                result = make_release(self.checkout, *arguments, environment=token.environment)
                assert_refused(self, result, reason)
                self.assertNotIn(TOKEN_PIN.encode(), result.stdout + result.stderr)
                self.assertEqual(self.dist_now(), before)

    def test_refused(self):
        """Uncommitted changes, no tag at HEAD, a tagged version whose
        section of CHANGELOG.md is missing or lists nothing, and a time no
        signature can carry: nothing is written to dist/. On a branch of its
        own, left after."""
        before = self.dist_now()
        git(self.checkout, "checkout", "-q", "-b", "refused")
        try:
            with self.subTest(refused="an ssh key that no agent holds"):
                public = os.path.join(work_dir("key-in-no-agent"), "release_key.pub")
                shutil.copy(os.path.join(release_keys(), "release_key.pub"), public)
                with key_holders.ssh_agent() as agent:
                    assert_refused(self, make_release(self.checkout, "VERSION=1.2.9",
                                                      "SIGNING_KEY=" + public,
                                                      environment=agent),
                                   "SIGNING_KEY=%s: no ssh-agent holds its key (SSH_AUTH_SOCK=%s)"
                                   % (public, agent["SSH_AUTH_SOCK"]))
            with self.subTest(refused="an ssh key in no agent, its file beside with a passphrase"):
                # On a terminal, which ssh-keygen would ask for the passphrase
                # and wait on: the release reads no terminal, and refuses.
                folder = work_dir("key-with-a-passphrase")
                private = os.path.join(folder, "release_key")
                for name in (private, private + ".pub"):
                    if os.path.exists(name):
                        os.remove(name)
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "a passphrase", "-f",
                                private], check=True, stdin=subprocess.DEVNULL)
                controller, terminal = pty.openpty()
                try:
                    with key_holders.ssh_agent() as agent:
                        result = subprocess.run(
                            ["setsid", "--ctty", "make", "--no-print-directory", "release",
                             "VERSION=1.2.9", "SIGNING_KEY=" + private + ".pub"],
                            cwd=self.checkout, stdin=terminal, capture_output=True, timeout=300,
                            env={**{k: v for k, v in os.environ.items()
                                    if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}, **agent})
                finally:
                    os.close(terminal)
                    os.close(controller)
                assert_refused(self, result, "SIGNING_KEY=%s.pub: no ssh-agent holds its key"
                               % private)
            with self.subTest(refused="a time past 2106"):
                assert_refused(self, make_release(self.checkout, "VERSION=1.2.9",
                                                  "SOURCE_DATE_EPOCH=99999999999999"),
                               "SOURCE_DATE_EPOCH must be a whole number of seconds, at most")
            with open(os.path.join(self.checkout, "CHANGES"), "w", encoding="utf-8") as changes:
                changes.write("one more change\n")
            with self.subTest(refused="uncommitted changes"):
                assert_refused(self, make_release(self.checkout), "uncommitted")
            git(self.checkout, "add", "CHANGES")
            git(self.checkout, "commit", "-q", "-m", "one more commit")
            with self.subTest(refused="no tag at HEAD"):
                assert_refused(self, make_release(self.checkout), "no tag")
            empty = TEST_CHANGELOG.replace("## [Unreleased]\n", "## [Unreleased]\n\n"
                                           "## [1.2.5] - 2026-12-03\n\n### Fixed\n")
            for case, changelog, tag, reason in (
                    ("no section", TEST_CHANGELOG, "v1.2.6", "has no section for 1.2.6"),
                    ("an empty section", empty, "v1.2.5", "the section for 1.2.5 lists nothing")):
                with self.subTest(refused=case):
                    with open(os.path.join(self.checkout, "CHANGELOG.md"), "w",
                              encoding="utf-8") as written:
                        written.write(changelog)
                    git(self.checkout, "commit", "-q", "--allow-empty", "-a", "-m", case)
                    git(self.checkout, "tag", tag)
                    assert_refused(self, make_release(self.checkout), reason)
            self.assertEqual(self.dist_now(), before)
        finally:
            git(self.checkout, "checkout", "-q", "-f", "-")

    def test_when_stopped(self):
        """(Last of the group, its builds made.) make release signed with
        keys from files and a password in the environment, stopped during
        the build by SIGHUP to its group, during the Authenticode signing by
        SIGINT to its group, and during the build by SIGTERM to the program
        alone."""
        keys = release_keys()
        arguments = ["release", b"VERSION=" + GIVEN_VERSION,
                     "SIGNING_KEY=" + os.path.join(keys, "release_key"),
                     "AUTHENTICODE_PKCS12=" + os.path.join(keys, "signer.p12"),
                     "OPENPGP_KEY=" + os.path.join(keys, "openpgp.asc")]
        with open(os.path.join(keys, "password"), encoding="utf-8") as password:
            environment = {"QUORVANE_AUTHENTICODE_PASSWORD": password.read().strip()}
        for case, number, group, stage in (
                ("SIGHUP to the group, during the build", signal.SIGHUP, True,
                 "building each target$"),
                ("SIGINT to the group, during the signing", signal.SIGINT, True,
                 "Authenticode on the Windows executables$"),
                ("SIGTERM to the program alone, during the build", signal.SIGTERM, False,
                 "building each target$")):
            with self.subTest(case=case):
                running = self.started(arguments, environment, self.checkout)
                running.wait_for_line(r"\] " + stage)
                self.assert_stopped(running, number, group, b"tools/release/release.py")
        for base, _, names in os.walk(os.path.join(self.checkout, "build")):
            for name in names:
                if os.path.isfile(os.path.join(base, name)) and \
                        not os.path.islink(os.path.join(base, name)):
                    with open(os.path.join(base, name), "rb") as written:
                        self.assertNotIn(environment["QUORVANE_AUTHENTICODE_PASSWORD"].encode(),
                                         written.read(), os.path.join(base, name))

    def test_a_version_given_outright(self):
        """Any text, make code in it included, which stays text. No Linux
        package can carry it, and make release says so; an MSI carries its
        leading numbers. No keys: it says that too."""
        version = GIVEN_VERSION
        result = make_release(self.checkout, b"VERSION=" + version)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        # Other groups make and remove folders below the work folder all
        # the while: one that goes while it is walked is no fault (find
        # fails on it), so the walk passes over it.
        made = [os.path.join(base, name) for top in (self.checkout, CONFIG["work_dir"])
                for base, folders, files in os.walk(top) for name in folders + files
                if name.startswith("made-by-make")]
        self.assertEqual(made, [], "make ran code from the version")
        lines = result.stdout.decode().splitlines()
        skipped = sorted(line.split(":")[1].strip() for line in lines
                         if line.startswith("make release: no "))
        self.assertEqual(skipped, sorted([
            "no container image", "no section for %s in CHANGELOG.md" % version.decode(),
            *("no %s for %s" % (form, row.name) for form in (".deb", ".rpm")
              for row in targets.linux_targets())]))
        self.assertEqual([line for line in lines if "unsigned" in line],
                         ["make release: unsigned: SHA256SUMS (no SIGNING_KEY given), the Windows "
                          "files (no AUTHENTICODE_KEY or AUTHENTICODE_PKCS12 given), the .rpm "
                          "files and no APT or YUM "
                          "repositories (no OPENPGP_KEY given)"])
        name = in_file_name(version)
        msi = package_files(name)[("msi", targets.windows_target().name)]
        self.assert_banners(self.unpack(name, [msi, "quorvane-agent-%s.cdx.json" % name,
                                               "quorvane-agent-%s.tar.gz" % name],
                                        os.path.join(self.checkout, "dist")), version)


class SourceArchive(ReleaseFiles, unittest.TestCase):
    """make release from the release's own source archive, with no git."""

    needs = {"windows"}
    uses = {"releases"}
    timeout = 1200  # below VerifyRelease's: the longest after the fixture starts first
    processors = 2  # make release, with JOBS

    def test_released_from_its_source_archive(self):
        """The source archive holds the tagged commit's files exactly, and
        release.json; released from where it is unpacked, with no git, it
        gives the same executables and packages."""
        tagged, tag = release_checkout(), "v1.2.3"
        released = released_dist("1.2.3")
        signing = signing_arguments(release_keys())
        archive = os.path.join(released, release_files("1.2.3")[1])
        unpacked = work_dir("source-archive")
        with tarfile.open(archive) as source:
            source.extractall(unpacked)
        self.assertEqual(os.listdir(unpacked), ["quorvane-agent-1.2.3"])
        unpacked = os.path.join(unpacked, "quorvane-agent-1.2.3")
        # The checkout's files are the tag's: the commits after it change none.
        committed = subprocess.run(["git", "ls-tree", "-r", "-z", "--name-only", tag], cwd=tagged,
                                   capture_output=True, check=True).stdout.decode().split("\0")
        self.assertEqual(subprocess.run(["git", "diff", "--quiet", tag], cwd=tagged,
                                        check=False).returncode, 0)
        self.assertEqual(files_of(unpacked), sorted(filter(None, committed + ["release.json"])))
        for name in filter(None, committed):
            with self.subTest(source=name):
                with open(os.path.join(tagged, name), "rb") as mine, \
                        open(os.path.join(unpacked, name), "rb") as archived:
                    self.assertEqual(mine.read(), archived.read())
                self.assertEqual(os.stat(os.path.join(tagged, name)).st_mode & 0o111,
                                 os.stat(os.path.join(unpacked, name)).st_mode & 0o111)
        with open(os.path.join(unpacked, "release.json"), encoding="utf-8") as said:
            commit = subprocess.run(["git", "rev-parse", tag + "^{commit}"], cwd=tagged,
                                    text=True, capture_output=True, check=True).stdout.strip()
            made = subprocess.run(["git", "log", "-1", "--format=%ct", tag], cwd=tagged, text=True,
                                  capture_output=True, check=True).stdout.strip()
            self.assertEqual(json.load(said),
                             {"version": "1.2.3", "commit": commit, "time": int(made)})

        result = make_release(unpacked, *signing)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertIn(b"make release: no source archive: the tree is not a git checkout",
                      result.stdout)
        # The SBOM and the checksums name the source archive, which a folder
        # without git cannot make again.
        differ = {"SHA256SUMS", "SHA256SUMS.sig", "quorvane-agent-1.2.3.cdx.json",
                  release_files("1.2.3")[1]}
        ours = [name for name in files_of(released) if name not in differ]
        self.assertEqual(files_of(os.path.join(unpacked, "dist")),
                         sorted(set(ours) | differ - {release_files("1.2.3")[1]}))
        for name in ours:
            with self.subTest(rebuilt_from_source=name):
                self.assertEqual(self.digest(os.path.join(released, name)),
                                 self.digest(os.path.join(unpacked, "dist", name)))
