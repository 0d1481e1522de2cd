"""The release's packages, installed as administrators install them: each
installed, run, upgraded from 1.2.3 to 1.2.4 and removed with its own
package manager. Nothing touches this machine's own system: the .deb and
.rpm go into throwaway roots, the .msi into the Windows tests' Wine prefix."""

import glob
import json
import os
import re
import subprocess
import unittest

import targets
from agent_testing import CONFIG, windows_path, work_dir
from releasing import (CHANGELOG_ITEMS, RELEASED, VERSIONS, key_fingerprints,
                       keyring_package_files, openpgp_secrets, package_files, package_version,
                       release_key, released_dist, runner)

WINDOWS = targets.windows_target().name


def released(version, form):
    """The path of the package (format, target) of the release of `version`."""
    return os.path.join(released_dist(version), package_files(version)[form])


def run(command, **kwargs):
    kwargs.setdefault("timeout", 300)
    return subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL, check=False,
                          **kwargs)


def files_under(root, leave_out):
    """Every file and folder under `root` but those under `leave_out`."""
    found = set()
    for folder, folders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        if any(relative == left or relative.startswith(left + os.sep) for left in leave_out):
            folders[:] = []
            continue
        found.update(os.path.normpath(os.path.join(relative, name)) for name in folders + files)
    return {path for path in found
            if not any(path == left or path.startswith(left + os.sep) for left in leave_out)}


def items(lines, start, indent):
    """The items of a changelog's lines: each begins with `start`, and goes
    on in lines that begin with `indent`."""
    found = []
    for line in lines:
        if line.startswith(start):
            found.append(line[len(start):])
        elif line.startswith(indent) and line.strip() and found:
            found[-1] += " " + line.strip()
    return found


class Changelogs(unittest.TestCase):
    """What changed, as administrators read it: each package's changelog
    holds CHANGELOG.md's entries up to its version, newest first, in its
    own format; never CPack's placeholder."""

    needs = {"windows"}
    uses = {"releases"}

    @staticmethod
    def expected(version):
        listed = list(CHANGELOG_ITEMS)
        return [(package_version(earlier), CHANGELOG_ITEMS[earlier])
                for earlier in listed[listed.index(version):]]

    def rpm_entries(self, rpm):
        shown = run(["rpm", "-qp", "--changelog", rpm]).stdout.decode()
        self.assertNotIn("CPack", shown)
        entries = []
        for entry in filter(None, shown.split("\n\n")):
            head, *lines = entry.strip("\n").split("\n")
            self.assertRegex(head, r"^\* \w{3} \w{3} \d{2} \d{4} Quorvane Agent maintainers "
                             r"<agent@quorvane\.example> - \S+-1$")
            entries.append((head.rsplit(" - ", 1)[1][:-len("-1")], items(lines, "- ", "  ")))
        return entries

    def debian_entries(self, deb):
        unpacked = work_dir("changelog-of-deb")
        run(["dpkg-deb", "-x", deb, unpacked])
        changelog = os.path.join(unpacked, "usr", "share", "doc", "quorvane-agent", "changelog.gz")
        parsed = run(["dpkg-parsechangelog", "-l", changelog, "--format", "rfc822", "--all"])
        self.assertEqual(parsed.returncode, 0, parsed.stderr)
        entries = []
        for paragraph in filter(None, parsed.stdout.decode().split("\n\n")):
            fields = dict(re.findall(r"^(\w+): ?(.*(?:\n .*)*)", paragraph, re.MULTILINE))
            self.assertEqual(fields["Distribution"], "stable")
            self.assertEqual(fields["Maintainer"],
                             "Quorvane Agent maintainers <agent@quorvane.example>")
            lines = [line[1:] for line in fields["Changes"].split("\n")[1:]]
            entries.append((fields["Version"], items(lines, "  * ", "    ")))
        self.assertNotIn("CPack", str(entries))
        return entries

    def test_entries_up_to_each_version(self):
        for version in RELEASED:
            for row in targets.linux_targets():
                with self.subTest(version=version, target=row.name):
                    self.assertEqual(self.rpm_entries(released(version, ("rpm", row.name))),
                                     self.expected(version))
                    self.assertEqual(self.debian_entries(released(version, ("deb", row.name))),
                                     self.expected(version))


class LinuxPackageChecks:
    """What both Linux formats must do in a throwaway root, for each target."""

    ADMIN = ()  # the package manager's own folders in the root
    SYSTEM_FOLDERS = ()  # folders the root has beforehand, as every system has

    def install(self, root, package):
        raise NotImplementedError

    def remove(self, root):
        raise NotImplementedError

    def installed_version(self, root):
        raise NotImplementedError

    def prepare(self, root, target):
        raise NotImplementedError

    def check_format(self, package):
        raise NotImplementedError

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0,
                         (result.stdout + result.stderr).decode(errors="replace"))

    def test_keyring_package(self):
        """quorvane-archive-keyring: clean by the format's own checker, for
        any architecture, holding the release's public keys where the
        subscription reads them, and nothing of a secret key."""
        for version in VERSIONS:
            with self.subTest(version=version):
                package = os.path.join(released_dist(version), keyring_package_files(version)[
                    0 if self.FORMAT == "deb" else 1])
                self.check_format(package, "quorvane-archive-keyring")
                unpacked = work_dir("%s-keyring-%s" % (self.FORMAT, version))
                self.assert_ok(self.unpack(package, unpacked))
                held = os.path.join(unpacked, self.KEYRING_FILE)
                self.assertEqual(key_fingerprints(held), key_fingerprints(release_key() + ".gpg"))
                with open(held, "rb") as keys, open(package, "rb") as packed:
                    for data in (keys.read(), packed.read()):
                        for secret in openpgp_secrets(release_key()):
                            self.assertNotIn(secret, data)

    def test_install_upgrade_remove(self):
        for target in (row.name for row in targets.linux_targets()):
            with self.subTest(target=target):
                root = work_dir("%s-root-%s" % (self.FORMAT, target))
                # The folders every system has, which no package owns.
                for folder in self.SYSTEM_FOLDERS:
                    os.makedirs(os.path.join(root, folder))
                self.prepare(root, target)
                before = files_under(root, self.ADMIN)
                agent = os.path.join(root, "usr", "bin", "quorvane-agent")
                for version in VERSIONS:  # install, then upgrade
                    package = released(version, (self.FORMAT, target))
                    self.check_format(package)
                    self.assert_ok(self.install(root, package))
                    self.assertEqual(self.installed_version(root), version)
                    result = run([*runner(target), agent, "--ignored"])
                    self.assertEqual(result.stdout, b"Quorvane Agent %s\n" % version.encode())
                    self.assertEqual(result.returncode, 0)
                    for path in ("usr/share/man/man1/quorvane-agent.1.gz",
                                 "usr/share/doc/quorvane-agent/README.md",
                                 "usr/share/doc/quorvane-agent/copyright"):
                        self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
                self.assert_ok(self.remove(root))
                self.assertEqual(files_under(root, self.ADMIN), before,
                                 "removal left files behind")


class DebianPackage(LinuxPackageChecks, unittest.TestCase):
    """The .deb files, with dpkg --root and lintian."""

    needs = {"windows"}
    uses = {"releases"}
    FORMAT = "deb"
    ADMIN = ("var/lib/dpkg",)  # dpkg removes the folders no other package has
    KEYRING_FILE = "usr/share/keyrings/quorvane-archive-keyring.gpg"

    @staticmethod
    def unpack(package, folder):
        return run(["dpkg-deb", "--extract", package, folder])

    def dpkg(self, root, *arguments):
        # --force-not-root: the root is the test's own, so a developer who is
        # not root can install into it too. dpkg's log would otherwise be
        # this machine's /var/log/dpkg.log, whatever the root. dpkg looks
        # for ldconfig and start-stop-daemon on the PATH root has, which a
        # developer's own PATH may lack.
        path = os.environ.get("PATH", "") + ":/usr/local/sbin:/usr/sbin:/sbin"
        return run(["dpkg", "--root=" + root, "--force-not-root", "--log=/dev/null", *arguments],
                   env={**os.environ, "PATH": path})

    def prepare(self, root, target):
        admin = os.path.join(root, "var", "lib", "dpkg")
        for folder in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, folder))
        for name in ("status", "available"):
            open(os.path.join(admin, name), "w").close()
        # dpkg takes packages of this machine's architecture, and of those added.
        architecture = targets.by_name(target).deb
        if architecture != run(["dpkg", "--print-architecture"]).stdout.decode().strip():
            self.assert_ok(self.dpkg(root, "--add-architecture", architecture))

    def install(self, root, package):
        return self.dpkg(root, "--install", package)

    def remove(self, root):
        return self.dpkg(root, "--purge", "quorvane-agent")

    def installed_version(self, root):
        result = self.dpkg(root, "--status", "quorvane-agent")
        return re.search(r"^Version: (\S+)$", result.stdout.decode(), re.MULTILINE).group(1)

    @classmethod
    def setUpClass(cls):
        """lintian once over every .deb of the releases (it takes seconds to
        start), in its JSON form, which names each package's own hints."""
        packages = sorted(path for version in VERSIONS
                          for path in glob.glob(os.path.join(released_dist(version), "*.deb")))
        result = run(["lintian", "--exp-output", "format=json", *packages], timeout=900)
        cls.lintian = {}
        if result.returncode in (0, 2):  # 2: some hint at the default level, an error
            for group in json.loads(result.stdout)["groups"]:
                for checked in group["input_files"]:
                    cls.lintian[os.path.realpath(checked["path"])] = checked["hints"]
        cls.lintian_failure = result.stderr.decode(errors="replace")

    def check_format(self, package, name="quorvane-agent"):
        # No error and no warning; info and overrides are fine.
        hints = self.lintian.get(os.path.realpath(package))
        self.assertIsNotNone(hints, "lintian did not check %s: %s" % (package,
                                                                     self.lintian_failure))
        self.assertEqual([hint for hint in hints
                          if hint["visibility"] in ("error", "warning")], [], package)
        fields = run(["dpkg-deb", "--field", package]).stdout.decode()
        for field in ("Package: %s\n" % name, "Maintainer: ", "Section: ", "Description: "):
            self.assertIn(field, fields)
        self.assertNotIn("Depends:", fields)


class RpmPackage(LinuxPackageChecks, unittest.TestCase):
    """The .rpm files, with rpm --root and rpmlint."""

    needs = {"windows"}
    uses = {"releases"}
    FORMAT = "rpm"
    ADMIN = ("var/lib/rpm", "usr/lib/sysimage")
    # An RPM package owns none of these (a system's filesystem package
    # does), so rpm leaves them in place when it removes the agent.
    SYSTEM_FOLDERS = ("usr/bin", "usr/share/man/man1", "usr/share/doc")
    rpmlint = {}  # by release folder: rpmlint's run over its packages, and their number

    def rpm(self, root, *arguments):
        return run(["rpm", "--root", root, *arguments])

    def prepare(self, root, target):
        self.assert_ok(self.rpm(root, "--initdb"))

    def install(self, root, package):
        # --ignorearch: the other processors' packages on this machine.
        return self.rpm(root, "--upgrade", "--ignorearch", package)

    def remove(self, root):
        return self.rpm(root, "--erase", "quorvane-agent")

    def installed_version(self, root):
        return self.rpm(root, "--query", "--queryformat", "%{VERSION}",
                        "quorvane-agent").stdout.decode()

    KEYRING_FILE = "etc/pki/rpm-gpg/RPM-GPG-KEY-quorvane-archive"

    @staticmethod
    def unpack(package, folder):
        return run(["sh", "-c", 'rpm2cpio "$1" | (cd "$2" && cpio --quiet -idm)', "sh",
                    package, folder])

    def check_format(self, package, name="quorvane-agent"):
        self.assertEqual(run(["rpm", "--query", "--queryformat", "%{NAME}", "--package",
                              package]).stdout.decode(), name)
        config = os.path.join(CONFIG["source_dir"], "packaging", "rpm", "rpmlint.toml")
        # rpmlint checks the signature against the keys of the rpm database
        # in the home folder (Debian's rpm): a home of its own, which has
        # the release's key, as a user who trusts it would.
        # Made anew for each run: the releases' key is made anew too.
        if not getattr(self, "rpmlint_home", None):
            self.rpmlint_home = work_dir("rpmlint-home")
            self.assert_ok(run(["rpmkeys", "--dbpath", os.path.join(self.rpmlint_home, ".rpmdb"),
                                "--import", os.path.join(released_dist(VERSIONS[0]),
                                                         "quorvane-archive-keyring.asc")]))
        # rpmlint once for each release's packages; each package's verdict
        # is its own lines, named <name>.<arch>.
        folder = os.path.dirname(package)
        if folder not in self.rpmlint:
            packages = sorted(glob.glob(os.path.join(folder, "*.rpm")))
            result = run(["rpmlint", "-c", config, *packages],
                         env={**os.environ, "HOME": self.rpmlint_home})
            self.rpmlint[folder] = (result, len(packages))
        result, count = self.rpmlint[folder]
        said = result.stdout.decode(errors="replace")
        self.assertIn(" %d packages and 0 specfiles checked;" % count, said)
        name_and_arch = run(["rpm", "--query", "--queryformat", "%{NAME}.%{ARCH}", "--package",
                             package]).stdout.decode()
        errors = [line for line in said.splitlines()
                  if line.startswith(name_and_arch + ": E: ")]
        self.assertEqual(errors, [], said)
        self.assertEqual(result.returncode, 0, said)
        self.assertIn(" 0 errors,", said)
        info = run(["rpm", "--query", "--info", "--package", package]).stdout.decode()
        self.assertRegex(info, r"License\s*: Proprietary")
        requires = run(["rpm", "--query", "--requires", "--package", package]).stdout.decode()
        # rpm's own: its features, and a package's hold on its own %config files.
        self.assertEqual([line for line in requires.splitlines()
                          if not line.startswith(("rpmlib(", "config(%s)" % name))], [])


class WindowsInstaller(unittest.TestCase):
    """The .msi, with Wine's msiexec in the Windows tests' prefix."""

    needs = {"windows"}
    uses = {"releases"}
    UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
    ENVIRONMENT = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"

    def wine(self, *arguments):
        return run([*CONFIG["emulator"], *arguments])

    def msiexec(self, action, version):
        return self.wine("msiexec", action, windows_path(released(version, ("msi", WINDOWS))),
                         "/qn")

    def folder(self):
        return os.path.join(CONFIG["wine_prefix"], "drive_c", "Program Files", "Quorvane", "Agent")

    def entries(self):
        """The installed programs that are the agent: (name, version, publisher)."""
        listing = self.wine("reg", "query", self.UNINSTALL, "/s").stdout.decode(errors="replace")
        found = []
        for key in listing.replace("\r", "").split("\n\n"):
            values = dict(re.findall(r"^[ \t]+(\w+)[ \t]+REG_\w+[ \t]*(.*)$", key, re.MULTILINE))
            if values.get("DisplayName") == "Quorvane Agent":
                found.append((values["DisplayName"], values.get("DisplayVersion"),
                              values.get("Publisher")))
        return found

    def path_entries(self):
        listing = self.wine("reg", "query", self.ENVIRONMENT, "/v", "PATH").stdout.decode()
        value = re.search(r"PATH\s+REG_\w+\s+(.*)", listing).group(1).strip()
        return [entry for entry in value.split(";") if "Quorvane" in entry]

    def assert_installed(self, version):
        self.assertEqual(self.entries(), [("Quorvane Agent", version, "Quorvane")])
        self.assertEqual(self.path_entries(), ["C:\\Program Files\\Quorvane\\Agent\\"])
        banner = b"Quorvane Agent %s\n" % version.encode()
        exe = os.path.join(self.folder(), "quorvane-agent.exe")
        self.assertEqual(self.wine(exe).stdout, banner)
        # By name, found through the PATH entry, from a folder without it.
        # (Not through Wine's cmd, which stops searching at an empty PATH
        # entry, and Wine's msiexec leaves one behind on each removal.)
        found = run([*CONFIG["emulator"], "quorvane-agent"], cwd=work_dir("installed-agent-by-name"))
        self.assertEqual(found.stdout, banner)

    def test_install_upgrade_refuse_downgrade_uninstall(self):
        self.wine("msiexec", "/x", windows_path(released("1.2.4", ("msi", WINDOWS))), "/qn")
        self.assertEqual(self.entries(), [], "the prefix had the agent installed already")

        self.assertEqual(self.msiexec("/i", "1.2.3").returncode, 0)
        self.assert_installed("1.2.3")

        self.assertEqual(self.msiexec("/i", "1.2.4").returncode, 0)
        self.assert_installed("1.2.4")  # one copy, the newer
        self.assertEqual(os.listdir(self.folder()), ["quorvane-agent.exe"])

        refused = self.msiexec("/i", "1.2.3")
        self.assertNotEqual(refused.returncode, 0)
        self.assert_installed("1.2.4")
        conditions = run(["msiinfo", "export", released("1.2.3", ("msi", WINDOWS)),
                          "LaunchCondition"]).stdout.decode()
        self.assertIn("A newer version of Quorvane Agent is already installed.", conditions)

        self.assertEqual(self.msiexec("/x", "1.2.4").returncode, 0)
        self.assertEqual(self.entries(), [])
        self.assertFalse(os.path.exists(self.folder()), "the install folder is still there")
        self.assertEqual(self.path_entries(), [])
