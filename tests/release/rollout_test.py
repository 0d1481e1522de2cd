"""make publish ROLLOUT=<percent>, as a fleet lives a staged rollout: 1.2.4
goes to apt's stable machines at 0 %, 50 % and 100 %, halted and raised
again; twenty machines, each with its machine-id, decide as apt decides;
dnf and zypper machines and the floating image tags take it at 100 %
only; a stage uploads no package and keeps every file it protects while
clients update; a newer version ends an older one's rollout."""

import gzip
import hashlib
import os
import re
import shutil
import time
import unittest

from agent_testing import CONFIG, work_dir
from clients import (MACHINES, AptClient, ImageMachine, UpdateLoop, YumClient, ZypperClient,
                     machine_id)
from publish_test import Publishing, publish, restored_after, snapshot
from releasing import (PRERELEASE, VERSIONS, assert_refused, make_release, package_version,
                       release_key)
from repositories_test import change_byte
from servers import Registry

AGENT = "quorvane-agent"


class StagedRollouts(Publishing, unittest.TestCase):

    def assert_served_no_package_changed(self, site, before):
        """No package, download or image signature added or changed."""
        after = snapshot(site)
        for path in sorted(set(before) | set(after)):
            if path.endswith((".deb", ".rpm")) or path.startswith(("releases/",
                                                                   "image-signatures/")):
                self.assertEqual(after.get(path), before.get(path), path)

    def test_from_0_to_100(self):
        site = self.published_site("rollout")
        url = self.url("rollout")
        with Registry(work_dir("rollout-registry")) as registry:
            image = registry.address + "/quorvane/agent"
            publisher = ImageMachine("rollout-publisher", registry.address, image, url)
            self.addCleanup(publisher.close)

            def stage(percent, pushed=False):
                """A stage; `pushed`: with the registry (the middle stages go
                without, to spare make test the image's pushes)."""
                return self.assert_ok(publish(site, VERSIONS[1], "ROLLOUT=%d" % percent,
                                              *(["REGISTRY=" + image] if pushed else []),
                                              environment=publisher.tools_environment))

            def digest(tag):
                shown = publisher.run(["skopeo", "inspect", "--raw",
                                       "docker://%s:%s" % (image, tag)])
                return hashlib.sha256(shown.stdout).hexdigest() if shown.returncode == 0 \
                    else None

            apt = AptClient("rollout-apt").subscribe(url, "stable")
            others = [YumClient("rollout-yum").subscribe(url, "stable"),
                      ZypperClient("rollout-zypper").subscribe(url, "stable")]
            spelled = package_version(VERSIONS[1])

            said = stage(0, pushed=True)
            with self.subTest(percent=0):
                # apt's 0 % lets about one machine in a hundred in: halted, the
                # version is out of the stable channel.
                self.assertIn("apt stable: unchanged; serves 1.2.3; %s halted: no machine takes "
                              "it (ROLLOUT=0)" % VERSIONS[1], said)
                self.assertIn("yum stable: unchanged; serves 1.2.3; %s comes at 100 %% of its "
                              "rollout" % VERSIONS[1], said)
                self.assertRegex(said, r"(?m)^apt prerelease: published anew; serves "
                                       r"1\.2\.3, %s$" % re.escape(spelled))
                self.assertEqual(apt.takers(), set())
                fresh = AptClient("rollout-new-apt").subscribe(url, "stable")
                self.assertEqual(fresh.banner(), "Quorvane Agent %s\n" % VERSIONS[0])
                for machine in others:
                    self.assertNotIn(spelled, machine.versions(), machine.KIND_NAME)
                self.assertIsNotNone(digest(VERSIONS[1]))
                self.assertIsNone(digest("latest"))

            before = snapshot(site)
            loops = [UpdateLoop(machine) for machine in (apt, others[0])]
            for loop in loops:
                loop.__enter__()
            try:
                started = time.monotonic()
                said = stage(50)
                for loop in loops:
                    loop.ran_after(time.monotonic())
            finally:
                for loop in loops:
                    loop.__exit__()
            with self.subTest(percent=50):
                for loop in loops:
                    self.assertEqual(loop.failures(started), [], loop.client.KIND_NAME)
                self.assert_served_no_package_changed(site, before)
                taken = apt.takers()
                self.assertTrue(0 < len(taken) < MACHINES, taken)
                self.assertEqual(apt.takers(), taken)  # the same machines each time
                # One of them upgrades.
                with open(os.path.join(apt.root, "apt.conf"), "a", encoding="utf-8") as conf:
                    conf.write('APT::Machine-ID "%s";\n' % machine_id(min(taken)))
                apt.upgrade_all()
                self.assertEqual(apt.banner(), "Quorvane Agent %s\n" % VERSIONS[1])

            with self.subTest(percent="0, halted"):
                before = snapshot(site)
                said = stage(0)
                self.assertIn("apt stable: published anew; serves 1.2.3; %s halted"
                              % VERSIONS[1], said)
                self.assert_served_no_package_changed(site, before)
                apt.upgrade_all()
                self.assertEqual(apt.banner(), "Quorvane Agent %s\n" % VERSIONS[1])
                self.assertEqual(fresh.takers(), set())

            said = stage(100, pushed=True)
            with self.subTest(percent=100):
                self.assertRegex(said, r"(?m)^apt stable: published anew; serves 1\.2\.3, %s$"
                                 % re.escape(spelled))
                self.assertRegex(said, r"(?m)^yum stable: published anew; serves 1\.2\.3, %s$"
                                 % re.escape(spelled))
                self.assertEqual(fresh.takers(), set(range(MACHINES)))
                for machine in (fresh, *others):
                    machine.upgrade_all()
                    self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % VERSIONS[1],
                                     machine.KIND_NAME)
                self.assertEqual(digest("latest"), digest(VERSIONS[1]))
                for channel in ("stable", "prerelease"):
                    with open(os.path.join(site, "apt", "dists", channel, "main",
                                           "binary-amd64", "Packages"), encoding="utf-8") as index:
                        self.assertNotIn("Phased-Update-Percentage", index.read())


class RolloutEnds(Publishing, unittest.TestCase):
    """A rollout a newer version ends, and the stages refused."""

    def test_a_newer_version_ends_a_rollout(self):
        """1.2.3 rolling out at 30 % (the first version of the channel: new
        machines install it), then 1.2.4 whole: 1.2.3's stanzas lose the
        field, and no version is rolling out."""
        site = self.site("rollout-replaced")
        said = self.assert_ok(publish(site, VERSIONS[0], "ROLLOUT=30"))
        self.assertIn("rolling out 1.2.3 to 30 % of machines", said)
        machine = AptClient("rollout-replaced-apt").subscribe(self.url("rollout-replaced"),
                                                              "stable")
        self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % VERSIONS[0])
        said = self.assert_ok(publish(site, VERSIONS[1]))
        self.assertNotIn("rolling out", said)
        with open(os.path.join(site, "apt", "dists", "stable", "main", "binary-amd64",
                               "Packages"), encoding="utf-8") as index:
            self.assertNotIn("Phased-Update-Percentage", index.read())
        machine.upgrade_all()
        self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % VERSIONS[1])

    def test_refused(self):
        site = self.published_site("rollout-refused")
        for arguments, reason in (
                ((PRERELEASE, "ROLLOUT=50"), "ROLLOUT=50: %s is a prerelease" % PRERELEASE),
                ((VERSIONS[1], "ROLLOUT=101"), "ROLLOUT=101: give a percent"),
                ((VERSIONS[1], "ROLLOUT=half"), "ROLLOUT=half: give a percent")):
            with self.subTest(arguments=arguments):
                before = snapshot(site)
                assert_refused(self, publish(site, arguments[0], *arguments[1:]), reason)
                self.assertEqual(snapshot(site), before)



def apt_stable(site):
    """{version: percent, or None when whole} of quorvane-agent in the apt
    stable channel `site` serves, and whether its keyring package is phased."""
    path = os.path.join(site, "apt", "dists", "stable", "main", "binary-amd64", "Packages")
    found, keyring_phased = {}, False
    with open(path, encoding="utf-8") as index:
        for stanza in re.split(r"\n\s*\n", index.read()):
            fields = dict(re.findall(r"(?m)^([A-Za-z-]+): (.*)$", stanza))
            share = fields.get("Phased-Update-Percentage")
            if fields.get("Package") == AGENT:
                found[fields["Version"]] = None if share is None else int(share)
            elif share is not None:
                keyring_phased = True
    return found, keyring_phased


def yum_stable(site):
    """The packages, (name, version), of the yum stable channel `site`
    serves, as its primary metadata lists them."""
    folder = os.path.join(site, "yum", "stable", "repodata")
    with open(os.path.join(folder, "repomd.xml"), encoding="utf-8") as repomd:
        primary = re.search(r'href="(repodata/[0-9a-f]+-primary\.xml\.gz)"', repomd.read()).group(1)
    with gzip.open(os.path.join(site, "yum", "stable", primary)) as listed:
        text = listed.read().decode()
    return set(re.findall(r'<name>([^<]+)</name>.*?<version epoch="[0-9]+" ver="([^"]+)"', text,
                          re.DOTALL))


class RolloutCases(Publishing, unittest.TestCase):
    """The cases around a rollout, each as the served indexes and clients
    see it: what each channel serves is one decision, whichever publish
    comes next."""

    def assert_serves(self, site, apt, yum):
        """apt's stable channel serves the agent's versions at the shares
        `apt` gives ({version: percent or None}); yum's the versions `yum`,
        and each version's keyring package is there, never phased."""
        found, keyring_phased = apt_stable(site)
        self.assertEqual(found, apt)
        self.assertFalse(keyring_phased)
        listed = yum_stable(site)
        self.assertEqual({version for name, version in listed if name == AGENT}, set(yum))
        self.assertTrue(set(yum) <= {version for name, version in listed
                                     if name == "quorvane-archive-keyring"})

    def test_sequences(self):
        """Publishes one after another, each row's last leaving the channels
        as the row says ({version: share} of apt's stable, yum's versions)."""
        one, two = VERSIONS
        cases = (
            ("a prerelease publish leaves stable's phases", True,
             [(two, "ROLLOUT=10"), (PRERELEASE,)], {one: None, two: 10}, {one}),
            ("lowered after 100 %", True,
             [(two,), (two, "ROLLOUT=20")], {one: None, two: 20}, {one}),
            ("halted after 100 %", True, [(two,), (two, "ROLLOUT=0")], {one: None}, {one}),
            ("a channel's first version halted", False,
             [(one, "ROLLOUT=30"), (one, "ROLLOUT=0")], {}, set()),
            ("the first version rolling out", False, [(one, "ROLLOUT=30")], {one: 30}, set()),
            ("a newer version rolling out ends an older one's", False,
             [(one, "ROLLOUT=30"), (two, "ROLLOUT=10")], {one: None, two: 10}, {one}),
            ("DROP= of the version that was whole", True,
             [(two,), (one, "DROP=" + two)], {one: None}, {one}),
        )
        for number, (name, published, publishes, apt, yum) in enumerate(cases):
            with self.subTest(name):
                label = "rollout-case-%d" % number
                site = self.published_site(label) if published else self.site(label)
                for version, *arguments in publishes:
                    said = self.assert_ok(publish(site, version, *arguments))
                self.assert_serves(site, apt, yum)
                if name.startswith("a prerelease"):
                    self.assertRegex(said, r"(?m)^apt stable: unchanged; serves 1\.2\.3, 1\.2\.4; "
                                           r"rolling out 1\.2\.4 to 10 % of machines$")
                if "halted" in name:
                    self.assertNotIn("comes at 100 % of its rollout;", said)
                    self.assertIn("which is halted", said)
                if name == "a channel's first version halted":
                    # Both stable channels there, signed, listing nothing.
                    self.assertEqual(self.assert_ok(status(site)).splitlines(), [
                        "apt stable: serves nothing; 1.2.3 halted: no machine takes it",
                        "yum stable: serves nothing", "apt prerelease: serves 1.2.3",
                        "yum prerelease: serves 1.2.3", "every channel's indexes verify with "
                        "the served quorvane-archive-keyring.gpg"])


class LoweredRollouts(Publishing, unittest.TestCase):
    """Clients after a rollout lowered, and the values refused."""

    def test_clients_after_a_lowered_rollout(self):
        """1.2.4 whole, then halted: a dnf and a zypper machine on 1.2.3
        stay there, and a new apt machine installs 1.2.3."""
        site = self.published_site("rollout-lowered")
        url = self.url("rollout-lowered")
        machines = [YumClient("rollout-lowered-yum").subscribe(url, "stable"),
                    ZypperClient("rollout-lowered-zypper").subscribe(url, "stable")]
        self.assert_ok(publish(site, VERSIONS[1]))
        before = snapshot(site)
        said = self.assert_ok(publish(site, VERSIONS[1], "ROLLOUT=0"))
        self.assertRegex(said, r"(?m)^yum stable: published anew; serves 1\.2\.3; ")
        self.assert_served_no_package_added(site, before)
        for machine in machines:
            machine.upgrade_all()
            self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % VERSIONS[0],
                             machine.KIND_NAME)
        fresh = AptClient("rollout-lowered-apt").subscribe(url, "stable")
        self.assertEqual(fresh.banner(), "Quorvane Agent %s\n" % VERSIONS[0])

    def assert_served_no_package_added(self, site, before):
        after = snapshot(site)
        for path in sorted(set(before) | set(after)):
            if path.endswith((".deb", ".rpm")) or path.startswith("releases/"):
                self.assertEqual(after.get(path), before.get(path), path)

    def test_rollout_values_refused(self):
        """ROLLOUT= takes 0 to 100 in ASCII digits, and nothing else: given
        empty it is no full rollout."""
        site = self.published_site("rollout-values")
        before = snapshot(site)
        # (make takes the blanks before a value away: " 5" is 5 by then.)
        for value in ("", "²", "٥", "-1", "+5", "5 ", "1e2", "0x10", "101", "1000"):
            with self.subTest(value=value):
                assert_refused(self, publish(site, VERSIONS[1], "ROLLOUT=" + value),
                               "ROLLOUT=%s: give a percent" % value)
                self.assertEqual(snapshot(site), before)


def stage(destination, version, percent, *arguments, environment=None):
    """make publish VERSION=<version> ROLLOUT=<percent>: a rollout's stage
    with no release folder."""
    return make_release(CONFIG["source_dir"], "VERSION=" + version, "DESTINATION=" + destination,
                        "OPENPGP_KEY=" + release_key(), "ROLLOUT=" + percent, *arguments,
                        environment=environment, target="publish")


def status(destination, *arguments, environment=None):
    """make status, with no key anywhere (a GnuPG home that is not there)."""
    return make_release(CONFIG["source_dir"], "DESTINATION=" + destination, *arguments,
                        environment={"GNUPGHOME": os.path.join(CONFIG["work_dir"], "no-gnupg"),
                                     **(environment or {})}, target="status")


class RolloutStages(Publishing, unittest.TestCase):
    """A rollout's stages by VERSION= alone, from 10 % to 100 % and back,
    each checked with make status; no stage under 100 % uploads a package,
    and none needs the release folder."""

    def test_stages_and_status(self):
        site = self.published_site("rollout-stages")
        url = self.url("rollout-stages")
        one, two = VERSIONS
        apt = AptClient("rollout-stages-apt").subscribe(url, "stable")
        yum = YumClient("rollout-stages-yum").subscribe(url, "stable")
        said = self.assert_ok(status(site))
        self.assertEqual(said.splitlines(), [
            "apt stable: serves 1.2.3", "yum stable: serves 1.2.3",
            "apt prerelease: serves 1.2.3", "yum prerelease: serves 1.2.3",
            "every channel's indexes verify with the served quorvane-archive-keyring.gpg"])
        self.assert_ok(publish(site, two, "ROLLOUT=10"))
        for percent, apt_line, yum_line in (
                ("50", "apt stable: serves 1.2.3, 1.2.4; rolling out 1.2.4 to 50 % of machines",
                 "yum stable: serves 1.2.3; 1.2.4 comes at 100 % of its rollout"),
                ("0", "apt stable: serves 1.2.3; 1.2.4 halted: no machine takes it",
                 "yum stable: serves 1.2.3"),
                ("5", "apt stable: serves 1.2.3, 1.2.4; rolling out 1.2.4 to 5 % of machines",
                 "yum stable: serves 1.2.3; 1.2.4 comes at 100 % of its rollout")):
            with self.subTest(percent=percent):
                before = snapshot(site)
                self.assert_ok(stage(site, two, percent))
                StagedRollouts.assert_served_no_package_changed(self, site, before)
                shown = self.assert_ok(status(site)).splitlines()
                self.assertEqual(shown[:2], [apt_line, yum_line])
                self.assertEqual(apt.takers() == set(), percent == "0")
        with self.subTest(percent=100):
            # yum's stable channel takes the version's .rpm files from its
            # prerelease one; one is there already, as a stage stopped after
            # its first upload step leaves it.
            name = "quorvane-agent-%s-1.x86_64.rpm" % two
            shutil.copy2(os.path.join(site, "yum", "prerelease", "packages", name),
                         os.path.join(site, "yum", "stable", "packages", name))
            said = self.assert_ok(stage(site, two, "100"))
            self.assertRegex(said, r"(?m)^yum stable: published anew; serves 1\.2\.3, 1\.2\.4$")
            self.assertEqual(self.assert_ok(status(site)).splitlines()[:2], [
                "apt stable: serves 1.2.3, 1.2.4", "yum stable: serves 1.2.3, 1.2.4"])
            for machine in (apt, yum):
                machine.upgrade_all()
                self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % two, machine.KIND_NAME)
        with self.subTest("lowered after 100 %"):
            before = snapshot(site)
            self.assert_ok(stage(site, two, "0"))
            StagedRollouts.assert_served_no_package_changed(self, site, before)
            self.assertEqual(self.assert_ok(status(site)).splitlines()[:2], [
                "apt stable: serves 1.2.3; 1.2.4 halted: no machine takes it",
                "yum stable: serves 1.2.3"])
            self.assertEqual(AptClient("rollout-stages-new-apt").subscribe(url, "stable")
                             .banner(), "Quorvane Agent %s\n" % one)
        with self.subTest("an index changed by a byte"):
            with restored_after(site, "rollout-stages-pristine"):
                change_byte(os.path.join(site, "apt", "dists", "stable", "InRelease"),
                            rb"Date: ")
                shown = status(site)
                self.assertNotEqual(shown.returncode, 0)
                self.assertRegex(shown.stdout.decode(), r"(?m)^does not verify: served: apt/dists/"
                                                        r"stable/InRelease is not signed")
        for arguments, reason in (
                ((stage, site, "1.2.9", "50"), "VERSION=1.2.9: %s serves no 1.2.9" % site),
                ((stage, self.site("rollout-stages-empty"), two, "50"), "serves no "
                                                                       "quorvane-archive-keyring"),
                ((stage, site, two, ""), "ROLLOUT=: give a percent"),
                ((publish, site, two, "VERSION=" + one), "VERSION=1.2.3: RELEASE="),
                ((make_release, CONFIG["source_dir"], "VERSION=" + two, "DESTINATION=" + site,
                  "OPENPGP_KEY=" + release_key()), "give ROLLOUT=<percent>"),
                ((status, site, "REGISTRY=not a registry"), "REGISTRY=not a registry: give")):
            with self.subTest(refused=reason):
                before = snapshot(site)
                run, *given = arguments
                kind = {"target": "publish"} if run is make_release else {}
                assert_refused(self, run(*given, **kind), reason)
                self.assertEqual(snapshot(site), before)


class RolloutTags(Publishing, unittest.TestCase):
    """The floating tags name the highest release whose rollout is whole:
    lowered after 100 %, or dropped, they go back to the release before,
    copied inside the registry, its image signed for them where it was not
    yet (a machine's policy checks them); its own tag stays. With no
    release in the registry to go back to, the stage is refused."""

    def test_tags_go_back(self):
        site = self.published_site("rollout-tags")
        keyring = os.path.join(site, "quorvane-archive-keyring.gpg")
        with Registry(work_dir("rollout-tags-registry")) as registry:
            image = registry.address + "/quorvane/agent"
            publisher = ImageMachine("rollout-tags-publisher", registry.address, image,
                                     self.url("rollout-tags"))
            self.addCleanup(publisher.close)
            # A machine that takes an image only with a good signature for its tag.
            trusting = ImageMachine("rollout-tags-trusting", registry.address, image,
                                    self.url("rollout-tags"), keyring=keyring)
            self.addCleanup(trusting.close)
            environment = publisher.tools_environment
            floating = ("1.2", "1", "latest")

            def digest(tag):
                shown = publisher.run(["skopeo", "inspect", "--raw",
                                       "docker://%s:%s" % (image, tag)])
                return hashlib.sha256(shown.stdout).hexdigest() if shown.returncode == 0 \
                    else None

            def assert_tags_name(version):
                for tag in floating:
                    self.assertEqual(digest(tag), digest(version), tag)
                    # The signatures a machine checks, read as skopeo reads them.
                    copied = trusting.run(["skopeo", "copy", "--quiet",
                                           "docker://%s:%s" % (image, tag),
                                           "dir:" + work_dir("rollout-tags-copy-" + tag)])
                    self.assertEqual(copied.returncode, 0, copied.stderr)
                shown = self.assert_ok(status(site, "REGISTRY=" + image,
                                              environment=environment))
                for tag in floating:
                    self.assertIn("%s:%s: %s\n" % (image, tag, version), shown)

            self.assert_ok(publish(site, VERSIONS[1], "REGISTRY=" + image,
                                   environment=environment))
            with self.subTest("lowered, with no release in the registry to go back to"):
                before = snapshot(site)
                assert_refused(self, stage(site, VERSIONS[1], "0", "REGISTRY=" + image,
                                           environment=environment),
                               "REGISTRY: %s:1 names 1.2.4, which this publish takes out, and "
                               "1.2.3 (the highest whole release of its line) is not in the "
                               "registry" % image)
                self.assertEqual(snapshot(site), before)
            # 1.2.3's image, pushed after: the floating tags stay on 1.2.4.
            self.assert_ok(publish(site, VERSIONS[0], "REGISTRY=" + image,
                                   environment=environment))
            newest, older = digest(VERSIONS[1]), digest(VERSIONS[0])
            assert_tags_name(VERSIONS[1])
            with self.subTest("lowered after 100 %"):
                before = snapshot(site)
                said = self.assert_ok(stage(site, VERSIONS[1], "20", "REGISTRY=" + image,
                                            environment=environment))
                self.assertRegex(said, r"(?m)^%s:latest: sha256:[0-9a-f]{64} \(moved to 1\.2\.3\)$"
                                 % re.escape(image))
                assert_tags_name(VERSIONS[0])
                self.assertEqual(digest(VERSIONS[1]), newest)
                # 1.2.3's image never had the floating tags: signed for them now.
                LoweredRollouts.assert_served_no_package_added(self, site, before)
            with self.subTest("raised to 100 % again"):
                before = snapshot(site)
                self.assert_ok(stage(site, VERSIONS[1], "100", "REGISTRY=" + image,
                                     environment=environment))
                assert_tags_name(VERSIONS[1])
                # Its signatures for the floating tags were there already.
                self.assertEqual({path: found for path, found in snapshot(site).items()
                                  if path.startswith("image-signatures/")},
                                 {path: found for path, found in before.items()
                                  if path.startswith("image-signatures/")})
            with self.subTest("DROP="):
                said = self.assert_ok(publish(site, VERSIONS[0], "DROP=" + VERSIONS[1],
                                              "REGISTRY=" + image, environment=environment))
                assert_tags_name(VERSIONS[0])
                self.assertEqual(digest(VERSIONS[0]), older)
