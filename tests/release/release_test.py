"""`make release` as the people who cut releases run it."""

import hashlib
import os
import shutil
import subprocess
import tarfile
import unittest
import zipfile

from releasing import checkout, git, make_release, package_files, runner

class Release(unittest.TestCase):
    """`make release` in a checkout of the tree as it is now: the version a
    release carries, what its packages hold, when it refuses, and that two
    folders give the same executables. It builds every target; it runs
    with the Windows tests, where Wine is at hand."""

    needs = {"windows"}
    timeout = 1800

    # Each release archive by target: its name, and where the executable is in it.
    ARCHIVES = {
        "linux-x86_64": ("quorvane-agent-%s-linux-x86_64.tar.gz", "bin/quorvane-agent"),
        "linux-arm64": ("quorvane-agent-%s-linux-arm64.tar.gz", "bin/quorvane-agent"),
        "windows": ("quorvane-agent-%s-windows-x86_64.zip", "quorvane-agent.exe"),
    }

    def unpack(self, checkout, version, packages):
        """Checks dist/, which must hold the archives and `packages`, and
        returns the unpacked executables by target."""
        dist = os.path.join(checkout, "dist")
        names = {target: name % version for target, (name, _) in self.ARCHIVES.items()}
        self.assertEqual(sorted(os.listdir(dist)),
                         sorted(["SHA256SUMS", *names.values(), *packages]))
        subprocess.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=dist, check=True)
        unpacked = checkout + "-unpacked"  # outside, so the work tree stays clean
        shutil.rmtree(unpacked, ignore_errors=True)
        executables = {}
        for target, name in names.items():
            executable = self.ARCHIVES[target][1]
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

    def assert_refused(self, result, reason):
        """A non-zero status and one line that says why; make may add its own."""
        self.assertNotEqual(result.returncode, 0)
        lines = [line for line in result.stderr.decode().splitlines()
                 if not line.startswith("make: *** ")]
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(reason, lines[0])

    @staticmethod
    def digest(path):
        with open(path, "rb") as executable:
            return hashlib.sha256(executable.read()).hexdigest()

    def test_release(self):
        first = checkout("release-first")
        git(first, "tag", "v1.2.3")
        result = make_release(first)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        packages = package_files("1.2.3").values()
        executables = self.unpack(first, "1.2.3", packages)
        self.assert_banners(executables, b"1.2.3")

        # The same commit, another folder, another time: the same bytes.
        second = checkout(os.path.join("elsewhere", "a-longer-folder-name", "release-second"))
        git(second, "tag", "v1.2.3")
        result = make_release(second)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        for target, theirs in self.unpack(second, "1.2.3", packages).items():
            with self.subTest(executable=target):
                self.assertEqual(self.digest(executables[target]), self.digest(theirs))

        with open(os.path.join(second, "CHANGES"), "w", encoding="utf-8") as changes:
            changes.write("one more change\n")
        with self.subTest(refused="uncommitted changes"):
            self.assert_refused(make_release(second), "uncommitted")
        git(second, "add", "CHANGES")
        git(second, "commit", "-q", "-m", "one more commit")
        with self.subTest(refused="no tag at HEAD"):
            self.assert_refused(make_release(second), "no tag")

        # A version given outright: any text; the file names use a cleaned form.
        # No Linux package can carry it, and make release says so; an MSI
        # carries its leading numbers.
        result = make_release(second, 'VERSION=2.0 "beta"')
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        skipped = sorted(line.split(":")[1].strip() for line in result.stdout.decode().splitlines()
                         if line.startswith("make release: no "))
        self.assertEqual(skipped, ["no .deb for linux-arm64", "no .deb for linux-x86_64",
                                   "no .rpm for linux-arm64", "no .rpm for linux-x86_64"])
        self.assert_banners(self.unpack(second, "2.0__beta_",
                                        ["quorvane-agent-2.0__beta_-windows-x86_64.msi"]),
                            b'2.0 "beta"')
