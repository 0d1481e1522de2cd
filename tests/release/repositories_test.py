"""A release's own APT and YUM repositories, as a fleet subscribes to them:
the README's lines, followed as written against a file: URL, with apt-get
and dnf in throwaway roots; install, upgrade from 1.2.3 to 1.2.4, remove;
and a repository that is changed or signed by another key refused. This
machine's own package databases and keyrings are never touched. (What is
served, many releases merged, is publish_test.py's.)"""

import glob
import os
import re
import shutil
import unittest

from agent_testing import CONFIG, work_dir
from machine_state import machine_state
from packages_test import files_under, run
from releasing import (VERSIONS, key_fingerprints, openpgp_key, openpgp_sign, release_key,
                       released_dist, sign_rpm)


def readme_block(marker):
    """The README's indented block of commands that holds `marker`."""
    with open(os.path.join(CONFIG["source_dir"], "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    for block in re.findall(r"(?:^(?: {4}.*)?\n)+", text, re.MULTILINE):
        if marker in block:
            return re.sub(r"^ {4}", "", block, flags=re.MULTILINE).strip("\n") + "\n"
    raise AssertionError("README has no block with %r" % marker)


def change_byte(path, at):
    """Changes the byte at offset `at`, or at the first match of the regular
    expression `at`, of the file `path`."""
    with open(path, "rb") as original:
        data = bytearray(original.read())
    offset = at if isinstance(at, int) else re.search(at, data).end()
    data[offset] = ord("0") if data[offset] != ord("0") else ord("1")
    with open(path, "wb") as changed:
        changed.write(data)


def change_index(suite):
    """A changed byte in every form of the amd64 Packages index of the apt
    suite folder `suite`: plain and compressed, by name and by hash (apt
    takes whichever it likes)."""
    for folder, _, names in os.walk(os.path.join(suite, "main", "binary-amd64")):
        for name in names:
            change_byte(os.path.join(folder, name), 20)


OTHER_SIGNER = "someone@else.invalid"


def other_key(name):
    """An OpenPGP key that is not the release's, in a work folder of `name`'s."""
    return openpgp_key(os.path.join(work_dir("other-openpgp-key-" + name), "other.asc"),
                       "Someone Else <%s>" % OTHER_SIGNER)


class RepositoryMachine:
    """What both kinds of repository share: a served copy of a release's
    dist/ (the publisher's upload), a throwaway machine subscribed as the
    README says, and this machine left alone."""

    needs = {"windows"}
    uses = {"releases"}
    KEYRING_PACKAGE = "quorvane-archive-keyring"

    def setUp(self):
        self.machine_before = machine_state()

    def tearDown(self):
        self.assertEqual(machine_state(), self.machine_before,
                         "the test changed this machine's package databases or keyrings")

    def serve(self, served, version):
        """Publishes the release of `version` at the folder `served`."""
        shutil.rmtree(served, ignore_errors=True)
        shutil.copytree(released_dist(version), served)
        return served

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0,
                         (result.stdout + result.stderr).decode(errors="replace")[-5000:])

    def assert_agent(self, root, version):
        result = run([os.path.join(root, "usr", "bin", "quorvane-agent")])
        self.assertEqual(result.stdout, b"Quorvane Agent %s\n" % version.encode())
        self.assertEqual(result.returncode, 0)

    def other_key(self):
        return other_key(self.KIND)

    SUBSCRIPTION = ()  # the files the README's lines add to the root, and leave
    EMPTIED = ()  # the root's system folders its package manager may take with the last package

    def assert_keyring(self, root, keyring):
        """The keyring package is installed, owns the file the subscription
        names, and that file holds the keys of the public keyring `keyring`."""
        self.assertEqual(self.owner(root, "/" + self.KEYRING_FILE), self.KEYRING_PACKAGE)
        self.assertEqual(key_fingerprints(os.path.join(root, self.KEYRING_FILE)),
                         key_fingerprints(keyring))


class RepositoryChecks(RepositoryMachine):
    """Subscribing, upgrading and removing; a repository changed or signed
    by another key refused."""

    def test_install_upgrade_remove(self):
        served = os.path.join(CONFIG["work_dir"], "%s-served" % self.KIND)
        self.serve(served, VERSIONS[0])
        root = self.throwaway_root(work_dir("%s-root" % self.KIND))
        before = files_under(root, self.ADMIN) | set(self.SUBSCRIPTION)
        self.assert_ok(self.subscribe_and_install(root, served))
        self.assert_agent(root, VERSIONS[0])
        self.assert_keyring(root, release_key() + ".gpg")
        # A release's repositories hold that release alone.
        self.serve(served, VERSIONS[1])
        self.assertIn(VERSIONS[1], self.available_versions(root))
        self.assert_ok(self.upgrade(root))
        self.assert_agent(root, VERSIONS[1])
        # Removing the agent leaves the keyring; removing that takes its files.
        self.assert_ok(self.remove(root, "quorvane-agent"))
        self.assert_keyring(root, release_key() + ".gpg")
        self.assert_ok(self.remove(root, self.KEYRING_PACKAGE))
        self.assertEqual(files_under(root, self.ADMIN) | set(self.EMPTIED), before,
                         "removal left files behind")

    def test_refused(self):
        for fault, change in self.FAULTS.items():
            with self.subTest(fault=fault):
                served = self.serve(work_dir("%s-faulty" % self.KIND), VERSIONS[1])
                change(self, served)
                root = self.throwaway_root(work_dir("%s-refusing-root" % self.KIND))
                result = self.subscribe_and_install(root, served)
                self.assertNotEqual(result.returncode, 0, result.stdout.decode(errors="replace"))
                self.assertFalse(os.path.exists(os.path.join(root, "usr", "bin",
                                                             "quorvane-agent")))


def followed(block, root, served, channel, replacements=()):
    """A README block as a shell script for the throwaway root: the base URL
    `served` (a URL, or a folder for a file: URL), the channel `channel`,
    every /etc path the root's, without sudo."""
    url = served if "://" in served else "file://" + served
    script = re.sub(r"^BASE_URL=.*$", "BASE_URL=" + url, block, flags=re.MULTILINE)
    script = re.sub(r"^CHANNEL=.*$", "CHANNEL=" + channel, script, flags=re.MULTILINE)
    script = script.replace("sudo ", "")
    for system in ("/etc/", "/usr/share/keyrings/"):
        for before in (" ", "=", "file://"):
            script = script.replace(before + system, before + root + system)
    for old, new in replacements:
        script = script.replace(old, new)
    return script


class AptMachine(RepositoryMachine):
    """A machine that uses apt-get, its configuration all in the throwaway
    root."""

    KIND = "apt"
    ADMIN = ("var/lib/apt", "var/cache/apt", "var/lib/dpkg", "var/log")
    SUBSCRIPTION = ("etc/apt/sources.list.d/quorvane.list",)
    KEYRING_FILE = "usr/share/keyrings/quorvane-archive-keyring.gpg"
    # dpkg removes a folder when no package it has holds it any more; on a
    # real system other packages hold these.
    EMPTIED = ("usr", "usr/share", "usr/share/keyrings")

    def throwaway_root(self, root):
        for folder in ("etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d",
                       "usr/share/keyrings",
                       "etc/apt/trusted.gpg.d", "var/lib/apt/lists/partial",
                       "var/cache/apt/archives/partial", "var/lib/dpkg/info",
                       "var/lib/dpkg/updates", "var/log/apt"):
            os.makedirs(os.path.join(root, folder))
        for name in ("status", "available"):
            open(os.path.join(root, "var", "lib", "dpkg", name), "w").close()
        architecture = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
        user = run(["id", "-un"]).stdout.decode().strip()
        # dpkg as a developer who is not root may run it: the root is the
        # test's own; its log would otherwise be the machine's.
        with open(os.path.join(root, "apt.conf"), "w", encoding="utf-8") as conf:
            conf.write('Dir "%s/";\nDir::State::status "%s/var/lib/dpkg/status";\n'
                       'APT::Architecture "%s";\nAPT::Sandbox::User "%s";\n'
                       'Dpkg::Options { "--root=%s"; "--force-not-root"; "--log=/dev/null"; };\n'
                       % (root, root, architecture, user, root))
        self.environment = {**os.environ, "APT_CONFIG": os.path.join(root, "apt.conf")}
        return root

    def apt_get(self, *arguments):
        return run(["apt-get", "-y", *arguments], env=self.environment)

    def subscribe_and_install(self, root, served, channel="stable"):
        script = followed(readme_block("sources.list.d/quorvane.list"), root, served, channel,
                          [("apt update", "apt-get update"),
                           ("apt install", "apt-get -y install")])
        self.assertIn("$BASE_URL/apt $CHANNEL main", script)
        return run(["sh", "-euc", script], env=self.environment)

    def available_versions(self, root):
        self.assert_ok(self.apt_get("update"))
        shown = self.apt_get("--quiet", "install", "--simulate", "quorvane-agent")
        policy = run(["apt-cache", "madison", "quorvane-agent"], env=self.environment)
        return {line.split("|")[1].strip() for line in policy.stdout.decode().splitlines()} \
            if shown.returncode == 0 else set()

    def update(self, root):
        return self.apt_get("update")

    def upgrade(self, root):
        return self.apt_get("upgrade")

    def remove(self, root, package):
        return self.apt_get("purge", package)

    def owner(self, root, path):
        found = run(["dpkg-query", "--admindir=%s/var/lib/dpkg" % root, "--search", path])
        return found.stdout.decode().split(":")[0] if found.returncode == 0 else None

    def resign_with_another_key(self, served):
        key = self.other_key()
        release = os.path.join(served, "apt", "dists", "stable", "Release")
        for name in ("InRelease", "Release.gpg"):
            os.remove(os.path.join(served, "apt", "dists", "stable", name))
        openpgp_sign(key, "--clearsign", "--output", release.replace("Release", "InRelease"),
                     release)
        openpgp_sign(key, "--detach-sign", "--armor", "--output", release + ".gpg", release)

    FAULTS = {
        "a changed byte in Packages": lambda self, served: change_index(os.path.join(
            served, "apt", "dists", "stable")),
        "a changed byte in InRelease": lambda self, served: change_byte(os.path.join(
            served, "apt", "dists", "stable", "InRelease"), rb"SHA256:\n "),
        "signed by another key": resign_with_another_key,
    }


class AptRepository(AptMachine, RepositoryChecks, unittest.TestCase):
    """dist/apt with apt-get."""


class YumMachine(RepositoryMachine):
    """A machine that uses dnf --installroot, gpgcheck and repo_gpgcheck on.
    dnf works only as root: a developer who is not root runs it as root of
    a user namespace of their own."""

    KIND = "yum"
    KEYRING_FILE = "etc/pki/rpm-gpg/RPM-GPG-KEY-quorvane-archive"
    # Debian's rpm keeps its database in the home folder (~/.rpmdb), in the
    # root too.
    ADMIN = ("var", "usr/lib/sysimage", "dnf", "etc/dnf",
             os.path.expanduser("~").lstrip("/").split("/")[0])
    SUBSCRIPTION = ("etc/yum.repos.d/quorvane.repo",)

    def setUp(self):
        super().setUp()
        self.as_root = self.root_command()

    @staticmethod
    def root_command():
        """What runs dnf as root here: nothing as root, else a user
        namespace; skips the test when there is none."""
        as_root = [] if os.geteuid() == 0 else ["unshare", "--map-root-user"]
        if as_root and run([*as_root, "true"]).returncode != 0:
            raise unittest.SkipTest("dnf needs root, or user namespaces "
                                    "(unshare --map-root-user)")
        return as_root

    def throwaway_root(self, root):
        # The folders a system's filesystem package owns, which rpm leaves.
        for folder in ("etc/yum.repos.d", "etc/pki/rpm-gpg", "dnf", "usr/bin",
                       "usr/share/man/man1", "usr/share/doc", "usr/share/licenses"):
            os.makedirs(os.path.join(root, folder))
        # dnf's own state goes into the root too (these paths are the
        # root's), not into this machine's.
        with open(os.path.join(root, "dnf", "dnf.conf"), "w", encoding="ascii") as conf:
            conf.write("[main]\nreposdir=%s/etc/yum.repos.d\ncachedir=/dnf/cache\n"
                       "logdir=/dnf/log\npersistdir=/dnf/persist\ninstall_weak_deps=0\n"
                       % root)
        self.root = root
        return root

    def dnf_command(self):
        machine = run(["uname", "-m"]).stdout.decode().strip()
        return [*self.as_root, "dnf", "-y", "--config=%s/dnf/dnf.conf" % self.root,
                "--installroot=" + self.root, "--setopt=reposdir=%s/etc/yum.repos.d" % self.root,
                "--releasever=1", "--forcearch=" + machine]

    def dnf(self, *arguments):
        return run([*self.dnf_command(), *arguments])

    def subscribe_and_install(self, root, served, channel="stable"):
        # The script's dnf is the one for the throwaway root, given as "$@".
        script = followed(readme_block("/etc/yum.repos.d/quorvane.repo"), root, served, channel,
                          [("dnf install", '"$@" install')])
        self.assertIn("baseurl=$BASE_URL/yum/$CHANNEL", script)
        return run(["sh", "-euc", script, "sh", *self.dnf_command()])

    def available_versions(self, root):
        listed = self.dnf("--refresh", "--showduplicates", "--quiet", "list", "available",
                          "quorvane-agent")
        self.assert_ok(listed)
        found = re.findall(r"^quorvane-agent\.\S+\s+(\S+?)-1\s", listed.stdout.decode(),
                           re.MULTILINE)
        installed = self.dnf("--quiet", "list", "installed", "quorvane-agent").stdout.decode()
        return set(found) | set(re.findall(r"\s(\S+?)-1\s", installed))

    def update(self, root):
        return self.dnf("--refresh", "makecache")

    def upgrade(self, root):
        return self.dnf("--refresh", "upgrade")

    def remove(self, root, package):
        return self.dnf("remove", package)

    def owner(self, root, path):
        found = run([*self.as_root, "rpm", "--root", root, "--query", "--queryformat",
                     "%{NAME}", "--file", path])
        return found.stdout.decode() if found.returncode == 0 else None

    def replace_package(self, served, sign):
        """The served x86-64 .rpm replaced by a copy signed by `sign`, and
        the metadata made again and signed by the release's key, so that
        only the package's own signature is wrong."""
        yum = os.path.join(served, "yum", "stable")
        rpm = glob.glob(os.path.join(yum, "packages", "quorvane-agent-%s-1.x86_64.rpm"
                                     % VERSIONS[1]))[0]
        if sign:
            sign_rpm(rpm, self.other_key(), OTHER_SIGNER)
        else:
            self.assert_ok(run(["rpmsign", "--delsign", rpm]))
        shutil.rmtree(os.path.join(yum, "repodata"))
        self.assert_ok(run(["createrepo_c", "--quiet", "--no-database", yum]))
        repomd = os.path.join(yum, "repodata", "repomd.xml")
        openpgp_sign(release_key(), "--detach-sign", "--armor", "--output", repomd + ".asc", repomd)

    FAULTS = {
        "a changed byte in repomd.xml": lambda self, served: change_byte(os.path.join(
            served, "yum", "stable", "repodata", "repomd.xml"), rb"<revision>"),
        "an .rpm signed by another key": lambda self, served: self.replace_package(served, True),
        "an unsigned .rpm": lambda self, served: self.replace_package(served, False),
    }


class ZypperMachine(YumMachine):
    """A SUSE machine: zypper --root, subscribed by the README's lines for
    SUSE (the same .repo file, the key imported into rpm's database), as
    root or as root of a user namespace, as dnf is."""

    KIND = "zypper"
    # zypper's lock is run/zypp.pid.
    ADMIN = ("var", "usr/lib/sysimage", "run",
             os.path.expanduser("~").lstrip("/").split("/")[0])
    SUBSCRIPTION = ("etc/zypp/repos.d/quorvane.repo",)

    def throwaway_root(self, root):
        for folder in ("etc/zypp/repos.d", "etc/pki/rpm-gpg", "usr/bin", "usr/share/man/man1",
                       "usr/share/doc", "usr/share/licenses"):
            os.makedirs(os.path.join(root, folder))
        self.root = root
        return root

    def zypper_command(self):
        return [*self.as_root, "zypper", "--root", self.root, "--non-interactive"]

    def zypper(self, *arguments):
        return run([*self.zypper_command(), *arguments])

    def subscribe_and_install(self, root, served, channel="stable"):
        block = readme_block("/etc/zypp/repos.d/quorvane.repo")
        script = followed(block, root, served, channel, [
            ("zypper --non-interactive", '"$@"'),
            ("rpm --import", "%s rpm --root %s --import" % (" ".join(self.as_root), root)),
            # The root's own folder for keys; the README's mkdir is the system's.
            ("mkdir -p %s/etc/pki/rpm-gpg" % root, "true")])
        self.assertIn("baseurl=$BASE_URL/yum/$CHANNEL", script)
        return run(["sh", "-euc", script, "sh", *self.zypper_command()])

    def available_versions(self, root):
        self.assert_ok(self.zypper("refresh"))
        listed = self.zypper("search", "--details", "--match-exact", "quorvane-agent")
        return set(re.findall(r"\| quorvane-agent\s*\| package\s*\| (\S+?)-1\s",
                              listed.stdout.decode()))

    def update(self, root):
        return self.zypper("refresh")

    def upgrade(self, root):
        refreshed = self.zypper("refresh")
        return refreshed if refreshed.returncode != 0 else self.zypper("update")

    def remove(self, root, package):
        removed = self.zypper("remove", package)
        # Debian's rpm keeps its database below the home, and zypper's
        # rpmdb2solv cannot read it once it is empty: what rpm says counts.
        if removed.returncode != 0 and \
                b"Failed to cache rpm database" in removed.stdout + removed.stderr and \
                self.owner(root, "/" + self.KEYRING_FILE) is None and \
                run([*self.as_root, "rpm", "--root", root, "--query", package]).returncode != 0:
            removed.returncode = 0
        return removed

    FAULTS = {
        "a changed byte in repomd.xml": YumMachine.FAULTS["a changed byte in repomd.xml"],
        "an unsigned .rpm": YumMachine.FAULTS["an unsigned .rpm"],
    }


class ZypperRepository(ZypperMachine, RepositoryChecks, unittest.TestCase):
    """dist/yum with zypper, as SUSE machines have it."""


class YumRepository(YumMachine, RepositoryChecks, unittest.TestCase):
    """dist/yum with dnf."""
