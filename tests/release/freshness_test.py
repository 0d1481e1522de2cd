"""Indexes that only move forward and go stale loudly, as machines behind
a stale cache live them: every publish, rollout stage, halt and DROP=
dates what it signs later than what was served, so an earlier generation
handed out again cannot undo it; VALID_FOR= makes apt machines refuse
indexes that were not signed anew in time, and make refresh signs them
anew. apt machines say Acquire::Check-Valid-Until and Check-Date on their
command line: a machine's own configuration may turn them off. A bucket
is refreshed as a folder is."""

import email.utils
import fcntl
import os
import re
import shutil
import unittest

from agent_testing import CONFIG, work_dir
from clients import MACHINES, CheckingAptClient, YumClient, ZypperClient
from publish_test import Publishing, publish, rsync_wrapper, snapshot
from releasing import (PRERELEASE, VERSIONS, assert_refused, make_release, package_version,
                       release_key)
from object_storage_test import shared_store

CHANNELS = ("stable", "prerelease")
LATER = "+3d"  # the clock of a machine three days on
TWO_DAYS = 2 * 86400
APT_TOP_FILES = ("Release", "Release.gpg", "InRelease")


def refresh(destination, *arguments, environment=None, prefix=()):
    """make refresh of `destination`, with the releases' key."""
    return make_release(CONFIG["source_dir"], "DESTINATION=" + destination,
                        "OPENPGP_KEY=" + release_key(), *arguments, environment=environment,
                        target="refresh", prefix=prefix)


def later(clock):
    """The command that runs another at `clock` (faketime's), or none."""
    return ["faketime", "-f", clock]


def release_fields(site, channel):
    """Date and Valid-Until (seconds; None when it has none) of a served
    apt channel's InRelease."""
    with open(os.path.join(site, "apt", "dists", channel, "InRelease"),
              encoding="utf-8") as signed:
        text = signed.read()

    def field(name):
        found = re.search(r"(?m)^%s: (.+)$" % name, text)
        return email.utils.mktime_tz(email.utils.parsedate_tz(found.group(1))) if found \
            else None
    return field("Date"), field("Valid-Until")


def revision(site, channel):
    with open(os.path.join(site, "yum", channel, "repodata", "repomd.xml"),
              encoding="utf-8") as metadata:
        return int(re.search(r"<revision>([0-9]+)</revision>", metadata.read()).group(1))


def times(site):
    """{(kind, channel): the Date or revision served}."""
    found = {}
    for channel in CHANNELS:
        if os.path.exists(os.path.join(site, "apt", "dists", channel, "InRelease")):
            found[("apt", channel)] = release_fields(site, channel)[0]
        if os.path.exists(os.path.join(site, "yum", channel, "repodata", "repomd.xml")):
            found[("yum", channel)] = revision(site, channel)
    return found


class Freshness(Publishing):
    def assert_later(self, before, after, said):
        """Each index that `said` (a publish's report) published anew is
        dated after what was served (`before`, times()); the others are as
        they were."""
        for (kind, channel), at in sorted(after.items()):
            anew = re.search(r"(?m)^%s %s: published anew" % (kind, channel), said)
            if (kind, channel) not in before:
                continue
            if anew:
                self.assertGreater(at, before[(kind, channel)], (kind, channel))
            else:
                self.assertEqual(at, before[(kind, channel)], (kind, channel))



def keep_generation(site, name):
    """A copy of apt's stable indexes as `site` serves them now."""
    kept = work_dir(name)
    shutil.rmtree(kept)
    shutil.copytree(os.path.join(site, "apt", "dists", "stable"), kept)
    return kept


def serve_generation(site, kept):
    """What a stale edge does: the kept generation's files served again
    (the generations by hash that it names are kept there still)."""
    shutil.copytree(kept, os.path.join(site, "apt", "dists", "stable"), dirs_exist_ok=True)


class EveryIndexLater(Freshness, unittest.TestCase):
    """A release candidate, a rollout at 10 %, its halt and a DROP=, each
    dated after the last; machines that saw the halt and are handed the
    10 % generation again keep the halt."""

    def test_later_each_time(self):
        site = self.published_site("later")
        url = self.url("later")
        machine = CheckingAptClient("later-apt").subscribe(url, "stable")
        before = times(site)

        def step(version, *arguments):
            nonlocal before
            said = self.assert_ok(publish(site, version, *arguments))
            after = times(site)
            self.assert_later(before, after, said)
            before = after
            return said

        with self.subTest(publish="a release candidate"):
            said = step(PRERELEASE)
            self.assertIn("apt prerelease: published anew", said)
        with self.subTest(publish="10 %"):
            said = step(VERSIONS[1], "ROLLOUT=10")
            self.assertIn("apt stable: published anew", said)
            at_ten = machine.takers()
            self.assertTrue(at_ten, "no machine of %d is in the first 10 %%" % MACHINES)
            ten = keep_generation(site, "later-10")
        with self.subTest(publish="the halt"):
            said = step(VERSIONS[1], "ROLLOUT=0")
            self.assertIn("apt stable: published anew", said)
            self.assertEqual(machine.takers(), set())
            halt = keep_generation(site, "later-halt")
        with self.subTest(stale="the 10 % generation served again"):
            serve_generation(site, ten)
            self.assertEqual(machine.takers(), set())
            machine.upgrade_all()
            self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % VERSIONS[0])
            serve_generation(site, halt)
        with self.subTest(publish="DROP="):
            said = step(VERSIONS[1], "ROLLOUT=0", "DROP=" + PRERELEASE)
            self.assertIn("apt prerelease: published anew", said)
            self.assertNotIn(package_version(PRERELEASE), said)


class ValidFor(Freshness, unittest.TestCase):
    """VALID_FOR=2d: kept by the publishes after it, taken off by
    VALID_FOR=none, refused when it is no length; apt machines three days
    on refuse the indexes, until make refresh (beside a publish, killed
    and run again) signs them anew, changing nothing else."""

    def assert_valid_for(self, site, seconds):
        for channel in CHANNELS:
            date, until = release_fields(site, channel)
            self.assertEqual(None if until is None else until - date, seconds, channel)

    def test_valid_for(self):
        site = self.published_site("valid-for")
        machine = CheckingAptClient("valid-for-apt").subscribe(self.url("valid-for"), "stable")
        with self.subTest(refresh="nothing to refresh"):
            before = snapshot(site)
            said = self.assert_ok(refresh(site))
            self.assertIn("nothing to refresh", said)
            self.assertEqual(snapshot(site), before)
        with self.subTest(publish="VALID_FOR=2d, nothing new"):
            before = times(site)
            said = self.assert_ok(publish(site, VERSIONS[0], "VALID_FOR=2d"))
            for channel in CHANNELS:
                self.assertIn("apt %s: published anew" % channel, said)
                self.assertIn("yum %s: unchanged" % channel, said)
            self.assertRegex(said, r"(?m)^run make refresh DESTINATION=.* before ")
            self.assert_later(before, times(site), said)
            self.assert_valid_for(site, TWO_DAYS)
        with self.subTest(publish="without VALID_FOR="):
            self.assert_ok(publish(site, VERSIONS[1]))
            self.assert_valid_for(site, TWO_DAYS)
        with self.subTest(publish="VALID_FOR=none"):
            self.assert_ok(publish(site, VERSIONS[1], "VALID_FOR=none"))
            self.assert_valid_for(site, None)
            self.assertIn("nothing to refresh", self.assert_ok(refresh(site)))
        for given in ("0d", "3x", "2 d", "-1d", "400d", "1.5h", "d"):
            with self.subTest(refused="VALID_FOR=" + given):
                before = snapshot(site)
                assert_refused(self, publish(site, VERSIONS[1], "VALID_FOR=" + given),
                               "VALID_FOR=%s: give how long" % given)
                self.assertEqual(snapshot(site), before)
        with self.subTest(refused="make refresh VALID_FOR="):
            assert_refused(self, refresh(site, "VALID_FOR=3d"), "VALID_FOR= is make publish's")
            self.assertEqual(snapshot(site), before)
        self.assert_ok(publish(site, VERSIONS[1], "VALID_FOR=2d"))
        self.assert_valid_for(site, TWO_DAYS)
        machine.upgrade_all()
        self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % VERSIONS[1])

        machine.clock = LATER
        with self.subTest(machine="three days on"):
            refused = machine.refresh()
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn(b"is expired", refused.stderr)
        with self.subTest(refresh="beside a publish"):
            before = snapshot(site)
            descriptor = os.open(site, os.O_RDONLY)
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX)  # as a publish's holds it
                assert_refused(self, refresh(site, prefix=later(LATER)),
                               "another publish to %s is running" % site)
            finally:
                os.close(descriptor)
            self.assertEqual(snapshot(site), before)
        with self.subTest(refresh="killed before InRelease"):
            path = rsync_wrapper(work_dir("valid-for-rsync")) + os.pathsep + os.environ["PATH"]
            killed = refresh(site, prefix=later(LATER), environment={"PATH": path,
                                                                     "KILL_AT": "5"})
            self.assertNotEqual(killed.returncode, 0)
            self.assertIn(b"is expired", machine.refresh().stderr)
        with self.subTest(refresh="three days on"):
            dates = times(site)
            said = self.assert_ok(refresh(site, prefix=later(LATER)))
            self.assertRegex(said, r"(?m)^apt stable: valid until ")
            self.assertRegex(said, r"(?m)^run make refresh DESTINATION=.* before ")
            after = snapshot(site)
            self.assertEqual(sorted(path for path in set(before) | set(after)
                                    if before.get(path) != after.get(path)),
                             sorted(os.path.join("apt", "dists", channel, name)
                                    for channel in CHANNELS for name in APT_TOP_FILES))
            for channel in CHANNELS:
                self.assertGreater(times(site)[("apt", channel)], dates[("apt", channel)])
            self.assert_valid_for(site, TWO_DAYS)
            self.assert_ok(machine.refresh())
            self.assertIn(package_version(VERSIONS[1]), machine.versions())


class StaleRepomd(Freshness, unittest.TestCase):
    """dnf and zypper machines by the README's lines: 1.2.4 published
    whole, then the generation before served again (its repomd.xml and
    signature, as a stale edge holds them). A dnf machine that has seen
    1.2.4 does not go back to 1.2.3, and one that has not is told; zypper,
    which checks nothing but the signature, is as the README says: it
    offers 1.2.4 again once the edge serves the current copy."""

    def test_the_generation_before_served_again(self):
        site = self.published_site("stale-repomd")
        url = self.url("stale-repomd")
        repodata = os.path.join(site, "yum", "stable", "repodata")
        before, current = work_dir("stale-repomd-before"), work_dir("stale-repomd-current")
        names = ("repomd.xml", "repomd.xml.asc")
        for name in names:
            shutil.copy2(os.path.join(repodata, name), before)
        dnf = YumClient("stale-yum").subscribe(url, "stable")
        late = YumClient("stale-yum-late").subscribe(url, "stable")
        zypper = ZypperClient("stale-zypper").subscribe(url, "stable")
        self.assert_ok(publish(site, VERSIONS[1]))
        spelled = package_version(VERSIONS[1])
        for machine in (dnf, zypper):
            self.assertIn(spelled, machine.versions(), machine.KIND_NAME)
        for name in names:
            shutil.copy2(os.path.join(repodata, name), current)
            shutil.copy2(os.path.join(before, name), repodata)
        with self.subTest(machine="dnf, which had seen 1.2.4"):
            dnf.upgrade_all()
            self.assertEqual(dnf.banner(), "Quorvane Agent %s\n" % VERSIONS[1])
        with self.subTest(machine="dnf, which had not"):
            refused = late.refresh()
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn(b"checksum doesn't match", refused.stdout + refused.stderr)
            self.assertEqual(late.banner(), "Quorvane Agent %s\n" % VERSIONS[0])
        with self.subTest(machine="zypper"):
            self.assertNotIn(spelled, zypper.versions())
            for name in names:
                shutil.copy2(os.path.join(current, name), repodata)
            zypper.upgrade_all()
            self.assertEqual(zypper.banner(), "Quorvane Agent %s\n" % VERSIONS[1])


class RefreshedBucket(unittest.TestCase):
    """make refresh of a bucket (Ceph's RADOS Gateway, the one the bucket
    groups share): apt's six top objects put anew, dated later, and no
    other object touched."""

    needs = {"windows"}
    uses = {"releases", "object_store"}
    timeout = 900

    def test_refresh(self):
        destination = "s3://refreshed/quorvane"
        with shared_store() as store:
            s3 = store.create_bucket("refreshed")
            environment = store.publishers_environment(work_dir("refreshed-aws"))

            def objects():
                listed = s3.list_objects_v2(Bucket="refreshed", Prefix="quorvane/")
                return {entry["Key"]: (entry["ETag"], entry["LastModified"])
                        for entry in listed.get("Contents", ())}

            def dates():
                return {channel: email.utils.mktime_tz(email.utils.parsedate_tz(re.search(
                    rb"(?m)^Date: (.+)$", s3.get_object(
                        Bucket="refreshed", Key="quorvane/apt/dists/%s/InRelease" % channel)
                    ["Body"].read()).group(1).decode())) for channel in CHANNELS}

            said = Publishing.assert_ok(self, publish(destination, VERSIONS[0], "VALID_FOR=2d",
                                                      environment=environment))
            self.assertIn("apt stable: valid until ", said)
            before, dated = objects(), dates()
            said = Publishing.assert_ok(self, refresh(destination, environment=environment))
            self.assertRegex(said, r"(?m)^run make refresh DESTINATION=%s before "
                             % re.escape(destination))
            after = objects()
            self.assertEqual(sorted(key for key in set(before) | set(after)
                                    if before.get(key) != after.get(key)),
                             sorted("quorvane/apt/dists/%s/%s" % (channel, name)
                                    for channel in CHANNELS for name in APT_TOP_FILES))
            for channel, at in dates().items():
                self.assertGreater(at, dated[channel], channel)


class RefreshAfterAStoppedPublish(Freshness, unittest.TestCase):
    """A publish stopped before apt's Release (its plain indexes there are
    the next generation's), then make refresh: it signs anew what the
    served InRelease named, index for index, and nothing else."""

    def test_refresh_after_a_stopped_publish(self):
        site = self.published_site("refresh-stopped")
        self.assert_ok(publish(site, VERSIONS[1], "VALID_FOR=2d"))
        path = rsync_wrapper(work_dir("refresh-stopped-rsync")) + os.pathsep + os.environ["PATH"]
        killed = publish(site, VERSIONS[1], "ROLLOUT=0", environment={"PATH": path,
                                                                      "KILL_AT": "4"})
        self.assertNotEqual(killed.returncode, 0)

        def named(channel):
            with open(os.path.join(site, "apt", "dists", channel, "InRelease"),
                      encoding="utf-8") as signed:
                return re.findall(r"(?m)^ [0-9a-f]{64} +[0-9]+ .+$", signed.read())

        before = {channel: named(channel) for channel in CHANNELS}
        said = self.assert_ok(refresh(site))
        self.assertRegex(said, r"(?m)^apt stable: valid until ")
        self.assertEqual({channel: named(channel) for channel in CHANNELS}, before)
        machine = CheckingAptClient("refresh-stopped-apt").subscribe(
            self.url("refresh-stopped"), "stable")
        self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % VERSIONS[1])
