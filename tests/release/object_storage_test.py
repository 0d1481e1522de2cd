"""make publish DESTINATION=s3://bucket/prefix, to a real S3 store (Ceph's
RADOS Gateway, started here) that machines read through a real cache in
front of it (nginx's proxy_cache, as a CDN's edge): apt-get and dnf
subscribed through the cache follow 1.2.3 to 1.2.4 and never fail while
publishes run; every object carries the caching rules a CDN obeys; what
a publish makes unreferenced goes only once no cache can still name it;
tampered objects, a killed publish and the lock, as for a folder. One
store for every group that publishes to a bucket (ObjectStoreStarted, a
fixture that starts beside the releases), a bucket each."""

import hashlib
import json
import os
import signal
import socket
import subprocess
import time
import unittest
import urllib.request

from agent_testing import CONFIG, work_dir
from clients import AptClient, UpdateLoop, YumClient
from publish_test import Publishing, publish, started_publish
from releasing import (PRERELEASE, VERSIONS, assert_refused, released_dist,
                       said_besides_progress, secret_holders, traced)
from servers import EdgeCache, ObjectStore
import work_folder  # noqa: E402 pylint: disable=wrong-import-order (on the path releasing gives)
from publishing import bucket  # noqa: E402 pylint: disable=wrong-import-order

PREFIX = "quorvane"
MAX_AGE = 2  # seconds: the files that change are fetched again this soon
IMMUTABLE = "public, max-age=31536000, immutable"
CHANGING = "public, max-age=%d, must-revalidate" % MAX_AGE
NOT_KEPT = "public, max-age=0, must-revalidate"
LOCK = PREFIX + "/.publish-lock"


def shared_store():
    """The object store ObjectStoreStarted left running for the groups."""
    return ObjectStore.attach(os.path.join(CONFIG["work_dir"], "object-store"))


class ObjectStoreStarted(unittest.TestCase):
    """The store the bucket groups share, started once (a fixture that
    needs no release, so it starts beside them) and left running until
    the last of them has ended (ObjectStoreStopped)."""

    needs = {"windows"}
    provides = "object_store"
    runs_windows_programs = False
    timeout = 300

    def test_started(self):
        ObjectStore(work_dir("object-store")).start().leave_running()


class ObjectStoreStopped(unittest.TestCase):
    """The shared store ended, whether its groups passed or failed."""

    needs = {"windows"}
    ends = "object_store"
    runs_windows_programs = False
    timeout = 120

    def test_stopped(self):
        shared_store().stop_left()


class ObjectStorage(Publishing):
    """What the bucket groups share: the store, a bucket of the group's
    own (`bucket`) and a cache in front of it; each test its own prefix's
    history, in the order a fleet lives it."""

    uses = {"releases", "object_store"}
    timeout = 900
    bucket = None

    @classmethod
    def setUpClass(cls):
        cls.store = shared_store()
        cls.s3 = cls.store.create_bucket(cls.bucket)
        # Anyone may read the prefix, as README's bucket policy has it.
        cls.s3.put_bucket_policy(Bucket=cls.bucket, Policy=json.dumps({
            "Version": "2012-10-17", "Statement": [{
                "Effect": "Allow", "Principal": "*", "Action": "s3:GetObject",
                "Resource": "arn:aws:s3:::%s/%s/*" % (cls.bucket, PREFIX)}]}))
        cls.cache = EdgeCache(work_dir("edge-cache-" + cls.bucket),
                              "%s/%s" % (cls.store.endpoint, cls.bucket)).start()

    @classmethod
    def tearDownClass(cls):
        cls.cache.stop()

    @property
    def destination(self):
        return "s3://%s/%s" % (self.bucket, PREFIX)

    def environment(self):
        return self.store.publishers_environment(work_dir("publisher-aws-" + self.bucket))

    def publish(self, version, *arguments, **kwargs):
        return publish(self.destination, version, "MAX_AGE=%d" % MAX_AGE, *arguments,
                       environment=self.environment(), **kwargs)

    def objects(self):
        """{key: (ETag, size)} of every object below the prefix."""
        found = {}
        for page in self.s3.get_paginator("list_objects_v2").paginate(Bucket=self.bucket,
                                                                      Prefix=PREFIX + "/"):
            for entry in page.get("Contents", ()):
                found[entry["Key"]] = (entry["ETag"], entry["Size"])
        return found

    def empty_the_prefix(self):
        keys = list(self.objects())
        for start in range(0, len(keys), 1000):
            self.s3.delete_objects(Bucket=self.bucket, Delete={
                "Objects": [{"Key": key} for key in keys[start:start + 1000]]})

    def served_url(self):
        return "%s/%s" % (self.cache.url, PREFIX)


class ObjectStorageFleet(ObjectStorage, unittest.TestCase):
    bucket = "fleet"

    def test_a_fleet_through_the_cache(self):
        """1.2.3 then 1.2.4, machines updating through the cache all along;
        a publish with nothing new puts nothing; the bytes of a download
        are the release's."""
        self.empty_the_prefix()
        record = os.path.join(work_dir("object-storage-record"), "programs")
        first = self.publish(VERSIONS[0], prefix=traced(record))
        self.assert_ok(first)
        with self.subTest("the secret key reaches no tool"):
            self.assertEqual(secret_holders(record, self.store.secret_key.encode()), [])
        machines = [AptClient("cdn-apt").subscribe(self.served_url(), "stable"),
                    YumClient("cdn-yum").subscribe(self.served_url(), "stable")]
        loops = [UpdateLoop(machine) for machine in machines]
        for loop in loops:
            loop.__enter__()
        try:
            started = time.monotonic()
            for loop in loops:
                loop.ran_after(started)
            said = self.assert_ok(self.publish(VERSIONS[1]))
            self.assertIn("apt stable: published anew; serves 1.2.3, 1.2.4", said)
            for loop in loops:
                loop.ran_after(time.monotonic())
        finally:
            for loop in loops:
                loop.__exit__()
        # dnf reads repomd.xml and its signature as two files, which no store
        # replaces at one instant: a run that read them around the instant
        # the pair was put may fail once (as with a folder).
        put = self.s3.head_object(Bucket=self.bucket,
                                  Key=PREFIX + "/yum/stable/repodata/repomd.xml")
        paired = put["LastModified"].timestamp() + time.monotonic() - time.time()
        for loop in loops:
            with self.subTest(updating=loop.client.KIND_NAME):
                self.assertEqual([said for start, end, _, said in loop.runs
                                  if start > started and said in loop.failures(started) and
                                  not (loop.client.KIND_NAME == "yum" and
                                       start < paired + 2 and end > paired - 1 and
                                       "GPG signature" in said)], [])
        time.sleep(MAX_AGE + 1)  # what the cache holds of the indexes is stale now
        for machine in machines:
            with self.subTest(upgraded=machine.KIND_NAME):
                machine.upgrade_all()
                self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % VERSIONS[1])
        with self.subTest("caching rules"):
            self.assert_caching_rules()
        with self.subTest("nothing new"):
            before = self.objects()
            said = self.assert_ok(self.publish(VERSIONS[1]))
            self.assertIn("releases/%s: unchanged" % VERSIONS[1], said)
            self.assertEqual(self.objects(), before)
        with self.subTest("a download's bytes"):
            dist = released_dist(VERSIONS[1])
            for name in sorted(os.listdir(dist)):
                if os.path.isfile(os.path.join(dist, name)):
                    with urllib.request.urlopen("%s/releases/%s/%s" % (
                            self.served_url(), VERSIONS[1], name)) as got, \
                            open(os.path.join(dist, name), "rb") as released:
                        self.assertEqual(hashlib.sha256(got.read()).hexdigest(),
                                         hashlib.sha256(released.read()).hexdigest(), name)

    def assert_caching_rules(self):
        """Each kind of object's Cache-Control and Content-Type, as the
        store gives them and the cache passes them on."""
        keys = sorted(self.objects())

        def first(test):
            found = [key for key in keys if test(key)]
            self.assertTrue(found, "no object for %s" % test.__doc__)
            return found[0]

        rules = (
            (first(lambda key: key.endswith(".deb")), IMMUTABLE,
             "application/vnd.debian.binary-package"),
            (first(lambda key: "/yum/stable/packages/" in key), IMMUTABLE, "application/x-rpm"),
            (first(lambda key: "/by-hash/SHA256/" in key), IMMUTABLE, None),
            (first(lambda key: key.endswith("-primary.xml.gz")), IMMUTABLE, "application/gzip"),
            (first(lambda key: "/releases/%s/" % VERSIONS[1] in key), IMMUTABLE, None),
            (PREFIX + "/apt/dists/stable/InRelease", CHANGING, "text/plain; charset=utf-8"),
            (PREFIX + "/apt/dists/stable/Release.gpg", CHANGING, "application/pgp-signature"),
            (first(lambda key: key.endswith("/binary-amd64/Packages")), CHANGING,
             "text/plain; charset=utf-8"),
            (PREFIX + "/quorvane-archive-keyring.gpg", CHANGING, "application/pgp-keys"),
            (PREFIX + "/allowed_signers", CHANGING, "text/plain; charset=utf-8"),
            (PREFIX + "/yum/stable/repodata/repomd.xml", NOT_KEPT, "application/xml"),
            (PREFIX + "/yum/stable/repodata/repomd.xml.asc", NOT_KEPT,
             "application/pgp-signature"))
        for key, cache_control, content_type in rules:
            with urllib.request.urlopen("%s/%s" % (self.cache.url, key)) as got:
                self.assertEqual(got.headers["Cache-Control"], cache_control, key)
                if content_type:
                    self.assertEqual(got.headers["Content-Type"], content_type, key)
        # What the objects say holds, not what a client asks (apt asks
        # max-age=0 of every index).
        asking = urllib.request.Request("%s/%s" % (self.cache.url, rules[0][0]),
                                        headers={"Cache-Control": "max-age=0"})
        for _ in range(2):
            with urllib.request.urlopen(asking) as got:
                cached = got.headers["X-Cache"]
        self.assertEqual(cached, "HIT")


class ObjectStorageUnreferenced(ObjectStorage, unittest.TestCase):
    bucket = "unreferenced"

    def test_unreferenced_files_outlive_the_caches(self):
        """A fourth generation of the prerelease channel's indexes (DROP= of
        the release candidate) makes the first one unreferenced: it stays
        while the indexes that replaced it have been served for less than
        twice the max-age (given a max-age no publish here outlasts), and
        the first publish after that removes it."""
        self.empty_the_prefix()
        for version in (VERSIONS[0], PRERELEASE, VERSIONS[1]):
            self.assert_ok(self.publish(version))
        before = set(self.objects())
        said = self.assert_ok(publish(self.destination, VERSIONS[1], "DROP=" + PRERELEASE,
                                      "MAX_AGE=3600", environment=self.environment()))
        self.assertRegex(said, r"kept \d+ files that no kept index names any more, for caches "
                               r"that may still hand out the indexes that named them: a publish "
                               r"7200 s or more after this one removes them")
        self.assertNotIn("removed", said)
        self.assertLessEqual(before, set(self.objects()))
        time.sleep(2 * MAX_AGE + 1)
        said = self.assert_ok(self.publish(VERSIONS[1]))
        self.assertRegex(said, r"removed \d+ files that no kept index names any more")
        gone = before - set(self.objects())
        self.assertTrue(gone)
        self.assertTrue(all("/by-hash/" in key or "/repodata/" in key for key in gone), gone)


class ObjectStorageRefusals(ObjectStorage, unittest.TestCase):
    bucket = "refusals"

    def test_what_is_refused(self):
        """Objects not as a publish left them, refused with the bucket left
        as it was: other bytes carrying a package's metadata over, and a
        release file there with other bytes."""
        self.empty_the_prefix()
        self.assert_ok(self.publish(VERSIONS[0]))
        deb = sorted(key for key in self.objects() if key.endswith(".deb"))[0]
        original = self.s3.get_object(Bucket=self.bucket, Key=deb)
        data, metadata = original["Body"].read(), original["Metadata"]
        changed = bytes([data[0] ^ 1]) + data[1:]
        self.s3.put_object(Bucket=self.bucket, Key=deb, Body=changed, Metadata=metadata)
        before = self.objects()
        assert_refused(self, self.publish(VERSIONS[1]),
                       "served: %s is not the file" % deb[len(PREFIX) + 1:])
        self.assertEqual(self.objects(), before)
        self.s3.put_object(Bucket=self.bucket, Key=deb, Body=data, Metadata=metadata)
        sums = "%s/releases/%s/SHA256SUMS" % (PREFIX, VERSIONS[1])
        with open(os.path.join(released_dist(VERSIONS[1]), "SHA256SUMS"), "rb") as read:
            released = read.read()
        self.s3.put_object(Bucket=self.bucket, Key=sums, Body=released.replace(b"0", b"1", 1))
        before = self.objects()
        assert_refused(self, self.publish(VERSIONS[1]), "is published already, with other bytes")
        self.assertEqual(self.objects(), before)


class ObjectStorageLock(ObjectStorage, unittest.TestCase):
    bucket = "lock"

    def test_killed_and_the_lock(self):
        """A publish killed during its upload leaves its lock; the machines
        keep working on 1.2.3; the next publish breaks the lock of the
        process that is gone and completes. A lock held by a live process
        refuses a publish; one past its lease is broken."""
        self.empty_the_prefix()
        # Whatever this test leaves, a lock in the store among it, is not
        # the next one's (the publishes it started are ended before).
        self.addCleanup(self.s3.delete_object, Bucket=self.bucket, Key=LOCK)
        self.assert_ok(self.publish(VERSIONS[0]))
        machine = AptClient("cdn-killed-apt").subscribe(self.served_url(), "stable")
        publishing = self.popen_publish(VERSIONS[1])
        # Killed once the first of 1.2.4's packages is in the bucket.
        publishing.wait_for(lambda: any(VERSIONS[1] in key and key.endswith(".deb")
                                        for key in self.objects()),
                            "the first of %s's packages in the bucket" % VERSIONS[1])
        os.killpg(publishing.pid, signal.SIGKILL)
        publishing.finished()
        self.assertIn(LOCK, self.objects())
        time.sleep(MAX_AGE + 1)
        machine.upgrade_all()
        self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % VERSIONS[0])
        again = self.publish(VERSIONS[1])
        self.assertEqual(again.returncode, 0, again.stderr.decode(errors="replace"))
        self.assertRegex("\n".join(said_besides_progress(again.stderr)),
                         r"^make publish: broke the lock on %s of \S+, since \S+: its process "
                         r"is gone$" % self.destination)
        self.assertNotIn(LOCK, self.objects())
        time.sleep(MAX_AGE + 1)
        machine.upgrade_all()
        self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % VERSIONS[1])

        with self.subTest("two publishes at once"):
            # The first stopped (SIGSTOP) while it holds the lock: the
            # second is refused; the first, let go on, completes.
            self.empty_the_prefix()
            first = self.popen_publish(VERSIONS[0])
            first.wait_for(lambda: LOCK in self.objects(), "the first publish's lock")
            os.killpg(first.pid, signal.SIGSTOP)
            try:
                assert_refused(self, self.publish(VERSIONS[0]),
                               "another publish to %s is running (" % self.destination)
            finally:
                os.killpg(first.pid, signal.SIGCONT)
            self.assertEqual(first.finished().returncode, 0, first)
            self.assertNotIn(LOCK, self.objects())
        with self.subTest("held by a live process"):
            holder = subprocess.Popen(["sleep", "300"])
            self.addCleanup(holder.wait, 30)
            self.addCleanup(holder.kill)
            self.put_lock(pid=holder.pid, started=work_folder.started(holder.pid),
                          lease_seconds=120)
            before = self.objects()
            assert_refused(self, self.publish(VERSIONS[1]),
                           "another publish to %s is running (someone@%s" % (
                               self.destination, socket.gethostname()))
            self.assertEqual(self.objects(), before)
        with self.subTest("past its lease"):
            self.put_lock(host="elsewhere", lease_seconds=1)
            time.sleep(2)
            again = self.publish(VERSIONS[1])
            self.assertEqual(again.returncode, 0, again.stderr.decode(errors="replace"))
            self.assertRegex("\n".join(said_besides_progress(again.stderr)),
                             r"^make publish: broke the lock on \S+ of someone@elsewhere, "
                             r"since 2026-01-01T00:00:00Z: not renewed for \d+ s$")
            self.assertNotIn(LOCK, self.objects())

    def popen_publish(self, version):
        """make publish of `version`, started and left running (ended as
        the test ends)."""
        return started_publish(self, self.destination, version, self.environment(),
                               "MAX_AGE=%d" % MAX_AGE)

    def put_lock(self, **held):
        lock = {"owner": "someone@%s" % held.get("host", socket.gethostname()),
                "host": socket.gethostname(), "since": "2026-01-01T00:00:00Z",
                "boot": bucket.boot_id(), **held}
        self.s3.put_object(Bucket=self.bucket, Key=LOCK, Body=json.dumps(lock).encode())


