"""`make release` as the people who cut releases run it."""

import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import tarfile
import time
import unittest
import zipfile

from agent_testing import CONFIG, work_dir
import targets
import timestamping
from releasing import (SIGNER, TEST_CHANGELOG, archive_file, assert_refused, checkout, clone,
                       files_of, git, in_file_name, keyring_package_files, make_release,
                       openpgp_secrets, package_files, release_files, runner, throwaway_keys)

class Release(unittest.TestCase):
    """`make release` in a checkout of the tree as it is now: the version a
    release carries, what its packages hold, when it refuses, and that two
    folders give the same executables. It builds every target; it runs
    with the Windows tests, where Wine is at hand."""

    needs = {"windows"}
    provides = "signed-release"  # its signed dist/, and the keys
    processors = 2  # make release, with JOBS
    timeout = 1800

    def unpack(self, checkout, version, packages):
        """Checks dist/, which must hold the archives and `packages`, and
        returns the unpacked executables by target."""
        dist = os.path.join(checkout, "dist")
        archives = {row.name: archive_file(version, row) for row in targets.targets()}
        names = {target: name for target, (name, _) in archives.items()}
        self.assertEqual(sorted(os.listdir(dist)),
                         sorted(["SHA256SUMS", *names.values(), *packages]))
        subprocess.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=dist, check=True)
        unpacked = checkout + "-unpacked"  # outside, so the work tree stays clean
        shutil.rmtree(unpacked, ignore_errors=True)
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

    def check_sbom(self, dist, version, executables):
        """The SBOM: valid CycloneDX 1.5 by the CycloneDX validator, and
        describing the executables that were released."""
        sbom = os.path.join(dist, "quorvane-agent-%s.cdx.json" % in_file_name(version))
        validator = work_dir("sbom-validator")
        source = os.path.join(CONFIG["source_dir"], "tests", "release", "sbom_validator")
        for name in ("package.json", "package-lock.json", "validate.js"):
            shutil.copy(os.path.join(source, name), validator)
        npm = shutil.which("npm")
        self.assertIsNotNone(npm, "npm is missing: the SBOM is validated with the CycloneDX "
                                  "library from the npm registry")
        installed = subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--ignore-scripts"],
                                   cwd=validator, capture_output=True, stdin=subprocess.DEVNULL,
                                   timeout=600, check=False)
        self.assertEqual(installed.returncode, 0, installed.stderr.decode(errors="replace"))
        validated = subprocess.run(["node", "validate.js", sbom], cwd=validator,
                                   capture_output=True, timeout=120, check=False)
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

    def check_signatures(self, dist, keys):
        """Every signature verifies, and a changed byte anywhere fails."""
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
        exe_in_zip = os.path.join(os.path.dirname(dist) + "-unpacked", windows.name,
                                  "quorvane-agent.exe")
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
        for folder in (dist, os.path.join(os.path.dirname(dist), "build")):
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

    def test_release(self):
        keys = throwaway_keys(work_dir("release-keys"))
        signing = signing_arguments(os.path.dirname(keys["release_key"]))
        first = checkout("release-first")
        git(first, "tag", "v1.2.3")
        # The builder's own keyring is neither used nor changed.
        builders_keyring = work_dir("builders-gnupg")
        with open(os.path.join(builders_keyring, "pubring.kbx"), "wb") as untouched:
            untouched.write(b"the builder's own keys")
        result = make_release(first, *signing, environment={"GNUPGHOME": builders_keyring})
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        # Time stamps would make the two releases differ (TimeStamps has them).
        self.assertEqual([line for line in result.stdout.decode().splitlines()
                          if "unsigned" in line],
                         ["make release: unsigned: no time stamp on the Windows signatures (no "
                          "TIMESTAMP_URL given)"])
        self.assertEqual(os.listdir(builders_keyring), ["pubring.kbx"])
        packages = [*package_files("1.2.3").values(), "quorvane-agent-1.2.3.cdx.json",
                    "SHA256SUMS.sig", "apt", "yum", "quorvane-archive-keyring.gpg",
                    "quorvane-archive-keyring.asc", "quorvane-agent-1.2.3-oci.tar",
                    *release_files("1.2.3"), *keyring_package_files("1.2.3")]
        executables = self.unpack(first, "1.2.3", packages)
        self.assert_banners(executables, b"1.2.3")
        self.check_sbom(os.path.join(first, "dist"), b"1.2.3", executables)
        self.check_signatures(os.path.join(first, "dist"), keys)

        # The same commit, another folder, another time, umask, time zone and
        # locale: the same dist/, signatures included.
        second = clone(first, os.path.join("elsewhere", "a-longer-folder-name", "release-second"))
        result = make_release(second, *signing, umask=0o077,
                              environment={"TZ": "XST-13", "LC_ALL": "C", "LANG": "C"})
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assert_same_releases(os.path.join(first, "dist"), os.path.join(second, "dist"))
        self.check_release_notes(os.path.join(first, "dist"))
        self.check_time_stamps(second, signing, keys, os.path.join(first, "dist"))

        with open(os.path.join(second, "CHANGES"), "w", encoding="utf-8") as changes:
            changes.write("one more change\n")
        with self.subTest(refused="uncommitted changes"):
            assert_refused(self, make_release(second), "uncommitted")
        git(second, "add", "CHANGES")
        git(second, "commit", "-q", "-m", "one more commit")
        with self.subTest(refused="no tag at HEAD"):
            assert_refused(self, make_release(second), "no tag")
        self.check_changelog_refusals(second)

        # A version given outright: any text, make code in it included, which
        # stays text. No Linux package can carry it, and make release says so;
        # an MSI carries its leading numbers. No keys: it says that too.
        version = b'2.0 "beta" $(shell touch made-by-make)${shell touch made-by-make-too}'
        result = make_release(second, b"VERSION=" + version)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        made = subprocess.run(["find", second, CONFIG["work_dir"], "-name", "made-by-make*"],
                              capture_output=True, text=True, check=True).stdout
        self.assertEqual(made, "", "make ran code from the version")
        lines = result.stdout.decode().splitlines()
        skipped = sorted(line.split(":")[1].strip() for line in lines
                         if line.startswith("make release: no "))
        self.assertEqual(skipped, sorted([
            "no container image", "no section for %s in CHANGELOG.md" % version.decode(),
            *("no %s for %s" % (form, row.name) for form in (".deb", ".rpm")
              for row in targets.linux_targets())]))
        self.assertEqual([line for line in lines if "unsigned" in line],
                         ["make release: unsigned: SHA256SUMS (no SIGNING_KEY given), the Windows "
                          "files (no AUTHENTICODE_PKCS12 given), the .rpm files and no APT or YUM "
                          "repositories (no OPENPGP_KEY given)"])
        name = in_file_name(version)
        msi = package_files(name)[("msi", targets.windows_target().name)]
        self.assert_banners(self.unpack(second, name, [msi, "quorvane-agent-%s.cdx.json" % name,
                                                       "quorvane-agent-%s.tar.gz" % name]),
                            version)

    def check_time_stamps(self, checkout_path, signing, keys, without):
        """With a time-stamping authority, the Windows signatures outlive
        their certificate (30 days): checked a year on, the time-stamped
        files pass, and a file of the release `without` time stamps fails.
        An authority that answers badly, or not at all, stops the release.
        The time-stamped release is the one make verify-release checks."""
        authority = work_dir("time-stamping-authority")
        timestamping.make_authority(authority, keys["ca.key"], keys["ca.pem"])
        dist = os.path.join(checkout_path, "dist")
        with timestamping.authority(authority) as url:
            result = make_release(checkout_path, *signing, "TIMESTAMP_URL=" + url)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertNotIn(b"unsigned", result.stdout)
        kept = os.path.join(CONFIG["work_dir"], "release-time-stamped")
        shutil.rmtree(kept, ignore_errors=True)
        shutil.copytree(dist, kept)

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
        status, said = verified(from_zip(without, "executable-without"))
        self.assertNotEqual(status, 0, said)
        self.assertIn("Timestamp is not available", said)
        self.assertIn("certificate has expired", said)

        before = {name: self.digest(os.path.join(dist, name)) for name in files_of(dist)}
        with timestamping.authority(authority, answer="garbage") as url:
            refused = {url: make_release(checkout_path, *signing, "TIMESTAMP_URL=" + url)}
        # Nothing listens on a port below 1024 that no test takes.
        nobody = "http://127.0.0.1:1/"
        refused[nobody] = make_release(checkout_path, *signing, "TIMESTAMP_URL=" + nobody)
        for url, result in refused.items():
            with self.subTest(refused=url):
                assert_refused(self, result, "with a time stamp from " + url)
                self.assertEqual({name: self.digest(os.path.join(dist, name))
                                  for name in files_of(dist)}, before)

    def check_release_notes(self, dist):
        """The notes are the version's section of CHANGELOG.md, as it is."""
        with open(os.path.join(dist, release_files("1.2.3")[0]), encoding="utf-8") as notes:
            self.assertEqual(notes.read(), TEST_CHANGELOG[TEST_CHANGELOG.index("## [1.2.3]"):])

    def check_changelog_refusals(self, checkout_path):
        """A tagged version needs a section of CHANGELOG.md that lists
        something; without one, nothing is written to dist/."""
        dist = os.path.join(checkout_path, "dist")
        before = {name: self.digest(os.path.join(dist, name)) for name in files_of(dist)}
        empty = TEST_CHANGELOG.replace("## [Unreleased]\n", "## [Unreleased]\n\n"
                                       "## [1.2.5] - 2026-12-03\n\n### Fixed\n")
        for case, changelog, tag, reason in (
                ("no section", TEST_CHANGELOG, "v1.2.6", "has no section for 1.2.6"),
                ("an empty section", empty, "v1.2.5", "the section for 1.2.5 lists nothing")):
            with self.subTest(refused=case):
                with open(os.path.join(checkout_path, "CHANGELOG.md"), "w",
                          encoding="utf-8") as written:
                    written.write(changelog)
                git(checkout_path, "commit", "-q", "--allow-empty", "-a", "-m", case)
                git(checkout_path, "tag", tag)
                assert_refused(self, make_release(checkout_path), reason)
                self.assertEqual({name: self.digest(os.path.join(dist, name))
                                  for name in files_of(dist)}, before)


def signing_arguments(keys):
    """make release's arguments that sign with every key of the folder
    `keys` (throwaway_keys)."""
    def key(name):
        return os.path.join(keys, name)
    return ["SIGNING_KEY=" + key("release_key"), "AUTHENTICODE_PKCS12=" + key("signer.p12"),
            "AUTHENTICODE_PASSWORD_FILE=" + key("password"), "OPENPGP_KEY=" + key("openpgp.asc")]


class SourceArchive(unittest.TestCase):
    """make release from the release's own source archive, with no git."""

    needs = {"windows"}
    uses = {"signed-release"}
    timeout = 1800
    processors = 2  # make release, with JOBS

    digest = staticmethod(Release.digest)

    def test_released_from_its_source_archive(self):
        """The source archive holds the tagged commit's files exactly, and
        release.json; released from where it is unpacked, with no git, it
        gives the same executables and packages."""
        tagged = os.path.join(CONFIG["work_dir"], "release-first")
        signing = signing_arguments(os.path.join(CONFIG["work_dir"], "release-keys"))
        archive = os.path.join(tagged, "dist", release_files("1.2.3")[1])
        unpacked = work_dir("source-archive")
        with tarfile.open(archive) as source:
            source.extractall(unpacked)
        self.assertEqual(os.listdir(unpacked), ["quorvane-agent-1.2.3"])
        unpacked = os.path.join(unpacked, "quorvane-agent-1.2.3")
        committed = subprocess.run(["git", "ls-files", "-z"], cwd=tagged, capture_output=True,
                                   check=True).stdout.decode().split("\0")
        self.assertEqual(files_of(unpacked), sorted(filter(None, committed + ["release.json"])))
        for name in filter(None, committed):
            with self.subTest(source=name):
                with open(os.path.join(tagged, name), "rb") as mine, \
                        open(os.path.join(unpacked, name), "rb") as archived:
                    self.assertEqual(mine.read(), archived.read())
                self.assertEqual(os.stat(os.path.join(tagged, name)).st_mode & 0o111,
                                 os.stat(os.path.join(unpacked, name)).st_mode & 0o111)
        with open(os.path.join(unpacked, "release.json"), encoding="utf-8") as said:
            commit = subprocess.run(["git", "rev-parse", "HEAD"], cwd=tagged, text=True,
                                    capture_output=True, check=True).stdout.strip()
            made = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=tagged, text=True,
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
        ours = [name for name in files_of(os.path.join(tagged, "dist")) if name not in differ]
        self.assertEqual(files_of(os.path.join(unpacked, "dist")),
                         sorted(set(ours) | differ - {release_files("1.2.3")[1]}))
        for name in ours:
            with self.subTest(rebuilt_from_source=name):
                self.assertEqual(self.digest(os.path.join(tagged, "dist", name)),
                                 self.digest(os.path.join(unpacked, "dist", name)))
