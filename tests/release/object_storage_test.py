"""make publish DESTINATION=s3://bucket/prefix, to a real S3 store (Ceph's
RADOS Gateway, started here) that machines read through a real cache in
front of it (nginx's proxy_cache, as a CDN's edge): apt-get and dnf
subscribed through the cache follow 1.2.3 to 1.2.4 and never fail while
publishes run; every object carries the caching rules a CDN obeys and the
Content-Type of what it holds; podman's and skopeo's signature checks
read the image's signatures from the bucket, under RELEASING's policy;
what a publish makes unreferenced goes only once no cache can still name
it; tampered objects, a killed publish and the lock, as for a folder.
What the store refuses or cannot answer, and a lock whose renewal the
connection drops, each on one line (ObjectStorageFaults,
ObjectStorageLockCutOff). One store for every group that publishes to a
bucket (ObjectStoreStarted, a fixture that starts beside the releases),
a bucket each."""

import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from agent_testing import CONFIG, work_dir
from clients import AptClient, ImageMachine, UpdateLoop, YumClient
from publish_test import PULLED_PLATFORMS, Publishing, publish, started_publish
from releasing import (PRERELEASE, VERSIONS, assert_refused, released_dist,
                       said_besides_progress, secret_holders, traced)
from servers import EdgeCache, ObjectStore, Registry, free_port
import work_folder  # noqa: E402 pylint: disable=wrong-import-order (on the path releasing gives)
from publishing import bucket  # noqa: E402 pylint: disable=wrong-import-order

PREFIX = "quorvane"
MAX_AGE = 2  # seconds: the files that change are fetched again this soon
IMMUTABLE = "public, max-age=31536000, immutable"
CHANGING = "public, max-age=%d, must-revalidate" % MAX_AGE
NOT_KEPT = "public, max-age=0, must-revalidate"
LOCK = PREFIX + "/.publish-lock"
# How long a publish's renewals are cut off from the store, and tried
# again, before they reach it again.
CUT_SECONDS = 25
# The lease and the renewals of the publishes cut off (short_lease): the
# lease longer than the first renewal, the cut, a try and its answer
# together, so that the first publish is renewed in time; not the
# program's 120 s, which the second would wait out.
SHORT_LEASE_SECONDS, SHORT_RENEW_SECONDS = 60, 5
CHANNEL_LINES = [(kind, channel) for kind in ("apt", "yum") for channel in ("stable",
                                                                            "prerelease")]


def releasing_policy(bucket_name, prefix):
    """The bucket policy of RELEASING.md ("A first release", 2), as it is
    written there, for `bucket_name` and `prefix`."""
    with open(os.path.join(CONFIG["source_dir"], "RELEASING.md"), encoding="utf-8") as doc:
        text = doc.read()
    policy = re.search(r"cat >policy\.json <<'POLICY'\n(.*?)\n *POLICY\n", text, re.DOTALL)
    assert policy, "RELEASING.md has no bucket policy"
    return json.dumps(json.loads(policy.group(1).replace("packages-bucket", bucket_name)
                                 .replace(":::%s/quorvane/" % bucket_name,
                                          ":::%s/%s/" % (bucket_name, prefix))))


def listed(s3, bucket_name, prefix):
    """{key: (ETag, size, Last-Modified)} of every object below `prefix`."""
    found = {}
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket_name,
                                                              Prefix=prefix + "/"):
        for entry in page.get("Contents", ()):
            found[entry["Key"]] = (entry["ETag"], entry["Size"], entry["LastModified"])
    return found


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


class InTheSharedStore(Publishing):
    """A bucket of the group's own (`bucket`) in the store the bucket
    groups share, which anyone may read by RELEASING's policy."""

    uses = {"releases", "object_store"}
    timeout = 900
    bucket = None

    @classmethod
    def setUpClass(cls):
        cls.store = shared_store()
        cls.s3 = cls.store.create_bucket(cls.bucket)
        cls.s3.put_bucket_policy(Bucket=cls.bucket, Policy=releasing_policy(cls.bucket, PREFIX))

    @classmethod
    def tearDownClass(cls):
        pass  # the store is its fixture's to stop

    @property
    def destination(self):
        return "s3://%s/%s" % (self.bucket, PREFIX)


class ObjectStorage(InTheSharedStore):
    """What the bucket groups share: their bucket with a cache in front of
    it; each test its own prefix's history, in the order a fleet lives it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cache = EdgeCache(work_dir("edge-cache-" + cls.bucket),
                              "%s/%s" % (cls.store.endpoint, cls.bucket)).start()

    @classmethod
    def tearDownClass(cls):
        cls.cache.stop()

    def environment(self):
        return self.store.publishers_environment(work_dir("publisher-aws-" + self.bucket))

    def publish(self, version, *arguments, environment=None, **kwargs):
        return publish(self.destination, version, "MAX_AGE=%d" % MAX_AGE, *arguments,
                       environment={**self.environment(), **(environment or {})}, **kwargs)

    def objects(self):
        """{key: (ETag, size, Last-Modified)} of every object below the
        prefix: an object put again, even with the same bytes, differs."""
        return listed(self.s3, self.bucket, PREFIX)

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
        """1.2.3 then 1.2.4, machines updating through the cache all along,
        the image in a registry; a publish with nothing new puts nothing,
        folder markers there or not; the bytes of a download are the
        release's; skopeo, checking signatures from the bucket's address,
        copies every tag."""
        self.empty_the_prefix()
        registry = Registry(work_dir("bucket-registry")).start()
        self.addCleanup(registry.stop)
        image = registry.address + "/quorvane/agent"
        # The publisher's containers tools reach the plain-HTTP registry.
        publisher = ImageMachine("bucket-publisher", registry.address, image,
                                 self.bucket_url())
        self.addCleanup(publisher.close)
        # Credentials that boto3 reads besides the keys, which the store
        # passes over: a session token by its older name, and the token a
        # container's credentials are asked for with (without their URI).
        tokens = {name: os.urandom(16).hex() for name in ("AWS_SECURITY_TOKEN",
                                                          "AWS_CONTAINER_AUTHORIZATION_TOKEN")}
        environment = {**publisher.tools_environment, **tokens}
        record = os.path.join(work_dir("object-storage-record"), "programs")
        first = self.publish(VERSIONS[0], "REGISTRY=" + image, environment=environment,
                             prefix=traced(record))
        self.assert_ok(first)
        for name, secret in (("AWS_SECRET_ACCESS_KEY", self.store.secret_key),
                             *tokens.items()):
            with self.subTest("the secrets reach no tool", secret=name):
                self.assertEqual(secret_holders(record, secret.encode()), [])
        machines = [AptClient("cdn-apt").subscribe(self.served_url(), "stable"),
                    YumClient("cdn-yum").subscribe(self.served_url(), "stable")]
        loops = [UpdateLoop(machine) for machine in machines]
        for loop in loops:
            loop.__enter__()
        try:
            started = time.monotonic()
            for loop in loops:
                loop.ran_after(started)
            said = self.assert_ok(self.publish(VERSIONS[1], "REGISTRY=" + image,
                                               environment=environment))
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
        for case in ("nothing new", "nothing new, with folder markers"):
            with self.subTest(case):
                if case.endswith("markers"):
                    # Zero-byte keys ending in /, as consoles and sync tools
                    # make for folders: no file of the served tree.
                    for folder in ("", "apt/", "apt/dists/", "apt/pool/main/",
                                   "yum/stable/repodata/", "releases/", "image-signatures/"):
                        self.s3.put_object(Bucket=self.bucket, Key="%s/%s" % (PREFIX, folder),
                                           Body=b"")
                before = self.objects()
                said = self.assert_ok(self.publish(VERSIONS[1], "REGISTRY=" + image,
                                                   environment=environment))
                self.assertIn("releases/%s: unchanged" % VERSIONS[1], said)
                for kind, channel in CHANNEL_LINES:
                    self.assertRegex(said, r"(?m)^%s %s: unchanged; " % (kind, channel))
                after = self.objects()
                self.assertEqual(set(after), set(before))
                self.assertEqual([key for key in sorted(before) if after[key] != before[key]],
                                 [], "put again")
        with self.subTest("a download's bytes"):
            dist = released_dist(VERSIONS[1])
            for name in sorted(os.listdir(dist)):
                if os.path.isfile(os.path.join(dist, name)):
                    with urllib.request.urlopen("%s/releases/%s/%s" % (
                            self.served_url(), VERSIONS[1], name)) as got, \
                            open(os.path.join(dist, name), "rb") as released:
                        self.assertEqual(hashlib.sha256(got.read()).hexdigest(),
                                         hashlib.sha256(released.read()).hexdigest(), name)
        self.assert_images_copied(registry, image)

    def bucket_url(self):
        """The bucket's own address, with the prefix: the store's HTTP, read
        by anyone, without the cache."""
        return "%s/%s/%s" % (self.store.endpoint, self.bucket, PREFIX)

    def assert_images_copied(self, registry, image):
        """skopeo copies each tag for each platform, checking the
        signatures by the archive key that the bucket's address serves
        (the store answers the signature after the last one 404, as the
        containers tools take the end of the list, under RELEASING's
        policy alone)."""
        keyring = os.path.join(work_dir("bucket-image-keyring"), "quorvane-archive-keyring.gpg")
        with urllib.request.urlopen(self.bucket_url() + "/quorvane-archive-keyring.gpg") as got, \
                open(keyring, "wb") as written:
            written.write(got.read())
        trusting = ImageMachine("bucket-trusting-machine", registry.address, image,
                                self.bucket_url(), keyring)
        self.addCleanup(trusting.close)
        copies = work_dir("bucket-image-copies")
        for tag in (VERSIONS[0], VERSIONS[1], "1.2", "1", "latest"):
            for architecture in PULLED_PLATFORMS:
                with self.subTest(copied=tag, platform=architecture):
                    copied = trusting.run(["skopeo", "copy", "--quiet", "--override-arch",
                                           architecture, "docker://%s:%s" % (image, tag),
                                           "dir:" + tempfile.mkdtemp(dir=copies)])
                    self.assertEqual(copied.returncode, 0, copied.stderr)

    def assert_caching_rules(self):
        """Each kind of object's Cache-Control and Content-Type (what its
        bytes are: apt's by-hash files have no name to tell), as the store
        gives them and the cache passes them on."""
        objects = self.objects()
        keys = sorted(objects)

        def first(test):
            found = [key for key in keys if test(key)]
            self.assertTrue(found, "no object for %s" % test.__doc__)
            return found[0]

        def same_bytes(key):
            return lambda other: "/by-hash/SHA256/" in other and \
                objects[other][0] == objects[key][0]

        packages = first(lambda key: key.endswith("/binary-amd64/Packages"))
        release = "%s/releases/%s/quorvane-agent-%s" % (PREFIX, VERSIONS[1], VERSIONS[1])
        text, gzip = "text/plain; charset=utf-8", "application/gzip"
        rules = (
            (first(lambda key: key.endswith(".deb")), IMMUTABLE,
             "application/vnd.debian.binary-package"),
            (first(lambda key: "/yum/stable/packages/" in key), IMMUTABLE, "application/x-rpm"),
            (first(same_bytes(packages + ".gz")), IMMUTABLE, gzip),
            (first(same_bytes(packages)), IMMUTABLE, text),
            (first(lambda key: key.endswith("-primary.xml.gz")), IMMUTABLE, gzip),
            (first(lambda key: "/image-signatures/" in key), IMMUTABLE,
             "application/octet-stream"),
            ("%s/releases/%s/SHA256SUMS" % (PREFIX, VERSIONS[1]), IMMUTABLE, text),
            ("%s/releases/%s/SHA256SUMS.sig" % (PREFIX, VERSIONS[1]), IMMUTABLE, text),
            (release + "-release-notes.md", IMMUTABLE, "text/markdown; charset=utf-8"),
            (release + ".cdx.json", IMMUTABLE, "application/json"),
            (release + "-linux-x86_64.tar.gz", IMMUTABLE, gzip),
            (release + "-oci.tar", IMMUTABLE, "application/x-tar"),
            (release + "-windows-x86_64.zip", IMMUTABLE, "application/zip"),
            (release + "-windows-x86_64.msi", IMMUTABLE, "application/x-msi"),
            (PREFIX + "/apt/dists/stable/InRelease", CHANGING, text),
            (PREFIX + "/apt/dists/stable/Release", CHANGING, text),
            (PREFIX + "/apt/dists/stable/Release.gpg", CHANGING, "application/pgp-signature"),
            (packages, CHANGING, text),
            (packages + ".gz", CHANGING, gzip),
            (PREFIX + "/quorvane-archive-keyring.gpg", CHANGING, "application/pgp-keys"),
            (PREFIX + "/quorvane-archive-keyring.asc", CHANGING, "application/pgp-keys"),
            (PREFIX + "/allowed_signers", CHANGING, text),
            (PREFIX + "/yum/stable/repodata/repomd.xml", NOT_KEPT, "application/xml"),
            (PREFIX + "/yum/stable/repodata/repomd.xml.asc", NOT_KEPT,
             "application/pgp-signature"),
            (PREFIX + "/yum/stable/repodata/repomd.xml.metalink", NOT_KEPT,
             "application/metalink+xml"))
        for key, cache_control, content_type in rules:
            with self.subTest(served=key[len(PREFIX) + 1:]), \
                    urllib.request.urlopen("%s/%s" % (self.cache.url, key)) as got:
                self.assertEqual((got.headers["Cache-Control"], got.headers["Content-Type"]),
                                 (cache_control, content_type))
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




class CutProxy:
    """A small HTTP relay on 127.0.0.1 in front of the store, a request a
    connection, that can cut the publish off from it: cut, it drops the
    connection of each PUT of the lock (a renewal that never reaches the
    store) and holds every other request until it is let go; with the
    lock let through, the lock's requests pass again while the rest still
    wait. Set to cut once the lock is held, it cuts itself as the publish
    has taken the lock (its second create refused, 412) and before the
    publish hears it: no request of the publish comes between. It counts
    the renewals it dropped and those the store took."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.state = threading.Condition()
        self.mode = "open"  # or "cut", "lock-through", "cut once held"
        self.dropped, self.renewed = 0, 0
        threading.Thread(target=self.serve, daemon=True).start()

    def set(self, mode):
        with self.state:
            self.mode = mode
            self.state.notify_all()

    def close(self):
        self.set("open")
        self.listener.close()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.relay, args=(client,), daemon=True).start()

    def relay(self, client):
        try:
            self.relayed(client)
        except OSError:
            pass  # a client that gave up waiting

    def relayed(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                piece = client.recv(65536)
                if not piece:
                    return
                head += piece
            head, _, rest = head.partition(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            method, target = lines[0].split(b" ")[:2]
            lock_put = method == b"PUT" and target.split(b"?")[0].endswith(b"/.publish-lock")
            with self.state:
                while self.mode not in ("open", "cut once held") and \
                        not (lock_put and self.mode == "lock-through"):
                    if lock_put and self.mode == "cut":
                        self.dropped += 1
                        return  # closed unanswered
                    self.state.wait()
            # One request, then the store closes: the relay knows where
            # each ends.
            lines = [line for line in lines if not line.lower().startswith(b"connection:")]
            with socket.create_connection(("127.0.0.1", self.upstream_port)) as upstream:
                upstream.sendall(b"\r\n".join(lines + [b"Connection: close"]) + b"\r\n\r\n" +
                                 rest)
                threading.Thread(target=self.pump, args=(client, upstream),
                                 daemon=True).start()
                answer, pending, told = b"", b"", not lock_put
                for piece in iter(lambda: upstream.recv(65536), b""):
                    pending += piece
                    if not told:  # a lock's status, told before the publish hears it
                        final = re.sub(rb"^(HTTP/1\.[01] 100 [^\r]*\r\n\r\n)+", b"", pending)
                        if not re.match(rb"HTTP/1\.[01] [0-9]{3} ", final):
                            if final:
                                continue  # a line not whole yet
                        else:
                            told = True
                            with self.state:
                                if final[9:12] == b"412" and self.mode == "cut once held":
                                    self.mode = "cut"
                    answer += pending[:64] if len(answer) < 64 else b""
                    client.sendall(pending)
                    pending = b""
                client.sendall(pending)
            if lock_put and re.match(rb"HTTP/1\.[01] (100 [^\r]*\r\n\r\nHTTP/1\.[01] )?200 ",
                                     answer):
                with self.state:
                    self.renewed += 1

    @staticmethod
    def pump(source, sink):
        try:
            for piece in iter(lambda: source.recv(65536), b""):
                sink.sendall(piece)
        except OSError:
            pass


def short_lease(folder):
    """A folder for PYTHONPATH whose sitecustomize gives make publish's
    lock SHORT_LEASE_SECONDS and SHORT_RENEW_SECONDS, set on its bucket
    module as it is loaded: the same renewals and lapse, in a minute."""
    with open(os.path.join(folder, "sitecustomize.py"), "w", encoding="utf-8") as written:
        written.write("""import importlib.abc
import importlib.machinery
import sys


class ShortLease(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name != "publishing.bucket":
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        loaded = spec.loader.exec_module

        def exec_module(module):
            loaded(module)
            module.LEASE_SECONDS, module.RENEW_SECONDS = %d, %d
        spec.loader.exec_module = exec_module
        return spec


sys.meta_path.insert(0, ShortLease())
""" % (SHORT_LEASE_SECONDS, SHORT_RENEW_SECONDS))
    return folder


class StoreFaults(InTheSharedStore):
    """A bucket of its own in the shared store, each test a prefix of its
    own: what the store refuses, or a store not reached, refused on one
    line (make says Error 1: the program's status, no traceback), nothing
    put; a lock whose renewals the connection drops for a while is renewed
    when it is back, and one not renewed within its lease stops the
    publish before its upload. Two groups side by side: the second waits
    out the lease."""

    def environment(self, **given):
        return {**self.store.publishers_environment(work_dir("faults-publisher-aws-" +
                                                             self.bucket)), **given}

    def assert_refused_one_line(self, result, reason):
        assert_refused(self, result, reason)
        self.assertRegex(result.stderr.decode(errors="replace"), r"(?m)^make: \*\*\* .* Error 1$")


class ObjectStorageFaults(StoreFaults, unittest.TestCase):
    bucket = "faults"

    def test_what_the_store_refuses(self):
        """A wrong secret key, a user the bucket's policy does not let
        write, a bucket that is not there (named, and how to make it said),
        an unknown profile, an endpoint that is no URL, and one where no
        store answers."""
        stranger, strangers_secret = self.store.another_user("stranger")
        cases = (
            ("a wrong secret key", self.destination, {"AWS_SECRET_ACCESS_KEY": "0" * 32},
             "%s: taking the lock failed: SignatureDoesNotMatch" % self.destination),
            ("the bucket's policy refuses", self.destination,
             {"AWS_ACCESS_KEY_ID": stranger, "AWS_SECRET_ACCESS_KEY": strangers_secret},
             "%s: taking the lock failed: AccessDenied" % self.destination),
            ("no such bucket", "s3://nowhere/quorvane", {},
             "s3://nowhere/quorvane: the store has no bucket nowhere: a publish never makes "
             "it; make it, with the policy that lets anyone read what is served, first "
             "(RELEASING.md, A first release, 2)"),
            ("an unknown profile", self.destination, {"AWS_PROFILE": "nowhere"},
             "%s: cannot read the store's settings (~/.aws, AWS_PROFILE): The config profile "
             "(nowhere) could not be found" % self.destination),
            ("an endpoint that is no URL", self.destination, {"AWS_ENDPOINT_URL": "notaurl"},
             "%s: cannot reach the store at notaurl" % self.destination),
            ("no store at the endpoint", self.destination,
             {"AWS_ENDPOINT_URL": "http://127.0.0.1:%d" % free_port()},
             "failed: Could not connect to the endpoint URL"))
        for case, destination, given, reason in cases:
            with self.subTest(case):
                before = listed(self.s3, self.bucket, PREFIX)
                self.assert_refused_one_line(publish(
                    destination, VERSIONS[0], environment=self.environment(**given)), reason)
                self.assertEqual(listed(self.s3, self.bucket, PREFIX), before)


class ObjectStorageLockCutOff(StoreFaults, unittest.TestCase):
    bucket = "cut-off"

    def test_a_lock_cut_off_from_the_store(self):
        """Two publishes, each through a proxy that cuts it off from the
        store once it holds its lock. The first is let through CUT_SECONDS
        after its first renewal was dropped (longer than the client's own
        retries of one request last): its lock is renewed, and it
        completes. The second stays cut off for longer than the lock's
        lease: let through then, it stops before its upload, on one line,
        and has put nothing."""
        cut_off = {}
        lease = short_lease(work_dir("short-lease"))
        for name in ("renewed", "lapsed"):
            proxy = CutProxy(self.store.port)
            self.addCleanup(proxy.close)
            proxy.set("cut once held")
            publishing = started_publish(self, "s3://%s/%s" % (self.bucket, name), VERSIONS[0],
                                         self.environment(AWS_ENDPOINT_URL=proxy.url,
                                                          PYTHONPATH=lease),
                                         "MAX_AGE=%d" % MAX_AGE)
            publishing.wait_for(lambda proxy=proxy: proxy.mode == "cut",
                                "the lock of the publish to " + name)
            self.assertIn(name + "/.publish-lock", listed(self.s3, self.bucket, name))
            cut_off[name] = proxy, publishing, time.monotonic()
        proxy, publishing, _ = cut_off["renewed"]
        publishing.wait_for(lambda: proxy.dropped >= 1, "a renewal dropped")
        time.sleep(CUT_SECONDS)
        proxy.set("lock-through")
        publishing.wait_for(lambda: proxy.renewed >= 1, "the lock renewed")
        proxy.set("open")
        self.assert_ok(publishing.finished())
        self.assertNotIn("renewed/.publish-lock", listed(self.s3, self.bucket, "renewed"))
        proxy, publishing, since = cut_off["lapsed"]
        # The renewal gives up once no try could end within the lease.
        time.sleep(max(0.0, since + SHORT_LEASE_SECONDS - time.monotonic()))
        self.assertGreaterEqual(proxy.dropped, 2)
        proxy.set("open")
        self.assert_refused_one_line(
            publishing.finished(), "the lock on s3://%s/lapsed could not be renewed within its "
            "lease of %d s (" % (self.bucket, SHORT_LEASE_SECONDS))
        self.assertEqual(listed(self.s3, self.bucket, "lapsed"), {})
