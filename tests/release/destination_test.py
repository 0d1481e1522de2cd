"""Every kind of destination make publish writes to (a folder here, a
folder over ssh, a bucket of an object store) held to the one contract
the publish relies on (publishing/destination.py), a table of cases run
against each: its lock taken, refused while held, broken when its holder
is gone, lost and noticed; files put in order, each step whole when its
put returns; and, through make publish, a publish with nothing new that
rewrites nothing, removals of only what publishes wrote, a refusal of
every served file that is not as a publish left it, and as many
generations kept by SHA512 as by SHA256."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import types
import unittest
from unittest import mock

from agent_testing import CONFIG, work_dir
from object_storage_test import shared_store
from publish_test import Publishing, publish, release_digest
from releasing import PRERELEASE, VERSIONS, assert_refused
from servers import SshServer
import tool  # noqa: E402 pylint: disable=wrong-import-order (on the path releasing gives)
from publishing import destination, upload  # noqa: E402 pylint: disable=wrong-import-order

BUCKET = "contract"
# A process that takes the lock of the destination argv[2] and holds it
# until it is ended, as a publish under way does.
HOLDER = r"""
import sys, time, types
sys.path.insert(0, sys.argv[1])
import tool
from publishing import destination
program = types.SimpleNamespace(log=sys.argv[3], work=sys.argv[4], warn=print,
                                run=lambda command, what, **kwargs: tool.run(
                                    command, sys.argv[3], what, **kwargs))
options = types.SimpleNamespace(bwlimit=None, max_age=1, max_age_text=None, lock="", aws={},
                                aws_container_token=None)
held = destination.destination(sys.argv[2], options, program)
held.lock()
print("locked", flush=True)
time.sleep(600)
"""
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tools",
                     "release")
# Administrators' files beside the channels: no publish's to touch.
ADMINISTRATORS = {"apt/README.txt": b"Quorvane's apt repository\n",
                  "yum/quorvane.repo": b"[quorvane]\nbaseurl=https://example.com/yum/stable\n",
                  "releases/index.html": b"<html></html>\n"}
# What a publish may remove: an earlier index generation, by each hash.
GENERATION = re.compile(r"apt/dists/[a-z]+/main/binary-[a-z0-9]+/by-hash/"
                        r"(SHA256/[0-9a-f]{64}|SHA512/[0-9a-f]{128})|"
                        r"yum/[a-z]+/repodata/[0-9a-f]{64}-[a-z_]+\.xml(\.gz)?")


class Progress:
    """What a put tells of its progress, not shown here."""

    def rsync_said(self, output):
        del output

    @staticmethod
    def counted(put):
        return put


class Contract(Publishing):
    """The cases every kind answers; a kind says how it is reached, what
    it serves and how a file there is changed behind the publish's back."""

    text = None  # DESTINATION=
    max_age = 1  # a bucket's MAX_AGE=: what a publish no longer names goes 2 s later
    warnings = ()

    @classmethod
    def setUpClass(cls):
        pass  # no web server: nothing here is read by a machine

    @classmethod
    def tearDownClass(cls):
        pass

    # How the kind is reached

    def environment(self):
        """What make publish, and the destination here, are given."""
        return {}

    def served(self):
        """{path: what says its bytes and whether it was written anew} of
        every file served (none whose name starts with a dot)."""
        raise NotImplementedError

    def replace(self, path, data):
        """`path` served with `data` instead, as another hand would write
        it; what undoes that."""
        raise NotImplementedError

    def lose_lock(self, held):
        """The lock `held` holds taken from it, as a dropped connection or
        a lease that lapsed would."""
        raise NotImplementedError

    def empty(self):
        raise NotImplementedError

    # Helpers

    def made(self, name):
        """The destination, as make publish makes it, with a log of its own."""
        folder = work_dir("contract-%s-%s" % (type(self).__name__, name))
        log = os.path.join(folder, "log")
        program = types.SimpleNamespace(
            log=log, work=folder, warn=self.warnings.append,
            run=lambda command, what, **kwargs: tool.run(command, log, what, **kwargs))
        options = types.SimpleNamespace(bwlimit=None, max_age=self.max_age,
                                        max_age_text=str(self.max_age), lock="", aws={},
                                        aws_container_token=None)
        with mock.patch.dict(os.environ, self.environment()):
            made = destination.destination(self.text, options, program)
        self.addCleanup(made.release)
        return made

    def holder(self):
        """Another process that holds the lock, until it is killed."""
        folder = work_dir("contract-holder-%s" % type(self).__name__)
        process = subprocess.Popen(
            [sys.executable, "-c", HOLDER, TOOLS, self.text, os.path.join(folder, "log"), folder],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env={**os.environ, **self.environment()}, start_new_session=True)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        said = process.stdout.readline()
        if said != b"locked\n":
            process.kill()
            self.fail((said + process.stdout.read()).decode(errors="replace"))
        return process

    def publish(self, version, *arguments):
        return publish(self.text, version, "MAX_AGE=%d" % self.max_age, *arguments,
                       environment=self.environment())

    def locked_after(self, made, tries=100):
        """Takes the lock, as soon as the destination lets it go (a holder
        ended lets go of it as its end reaches the destination)."""
        for _ in range(tries):
            try:
                with mock.patch.dict(os.environ, self.environment()):
                    return made.lock()
            except tool.Refused as refused:
                if "another publish" not in str(refused):
                    raise
                time.sleep(0.1)
        raise AssertionError("%s stayed locked" % self.text)

    # The cases

    def test_the_lock(self):
        """Taken, refused while another holds it, broken when its holder is
        gone, lost and noticed before the next step."""
        self.empty()
        self.warnings = []
        with mock.patch.dict(os.environ, self.environment()):
            first = self.made("first")
            first.lock()
            first.still_locked()
            with self.subTest("refused while held"):
                with self.assertRaises(tool.Refused) as refused:
                    self.made("second").lock()
                self.assertRegex(str(refused.exception),
                                 r"^another publish to %s is running" % re.escape(self.text))
                first.still_locked()
            first.release()
            with self.subTest("broken when its holder is gone"):
                holder = self.holder()
                with self.assertRaises(tool.Refused):
                    self.made("third").lock()
                holder.kill()
                holder.wait()
                taken = self.made("fourth")
                self.locked_after(taken)
                taken.still_locked()
                taken.release()
            with self.subTest("lost and noticed"):
                held = self.made("fifth")
                held.lock()
                self.lose_lock(held)
                with self.assertRaises(tool.Refused) as refused:
                    held.still_locked()
                self.assertRegex(str(refused.exception),
                                 r"^the lock on %s was lost" % re.escape(self.text))

    def test_put_in_order(self):
        """Each step's files are all there, with their bytes, when its put
        returns, and none of a later step's yet; listed, checked and read
        back there; removed in the order given."""
        self.empty()
        self.warnings = []
        tree = work_dir("contract-tree-%s" % type(self).__name__)
        files = {"apt/pool/main/q/quorvane-agent/quorvane-agent_9_amd64.deb": b"a package",
                 "apt/dists/stable/main/binary-amd64/by-hash/SHA512/" + "a" * 128: b"by hash",
                 "apt/dists/stable/main/binary-amd64/Packages": b"Package: quorvane-agent\n",
                 "apt/dists/stable/Release": b"Suite: stable\n",
                 "apt/dists/stable/InRelease": b"signed\n"}
        for path, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
            with open(os.path.join(tree, path), "wb") as written:
                written.write(data)
        digests = {path: hashlib.sha256(data).hexdigest() for path, data in files.items()}
        with mock.patch.dict(os.environ, self.environment()):
            there = self.made("put")
            steps = sorted({upload.phase(path) for path in files})
            self.assertEqual(len(steps), 5)
            for step in steps:
                there.put(tree, [path for path in files if upload.phase(path) == step], step,
                          Progress())
                with self.subTest(step=step):
                    self.assertEqual(there.checksums(list(files)),
                                     {path: digest for path, digest in digests.items()
                                      if upload.phase(path) <= step})
            listed, links = there.listing(["apt"])
            self.assertEqual((listed, links), ({path: len(data) for path, data in files.items()},
                                               set()))
            changed = "apt/dists/stable/Release"
            self.assertEqual(there.differing({**digests, changed: "0" * 64}), {changed})
            fetched = work_dir("contract-fetched-%s" % type(self).__name__)
            there.fetch(["apt/dists", "apt/pool/main/q/quorvane-agent/not-there.deb"], fetched,
                        "reading")
            for path, data in files.items():
                if path.startswith("apt/dists/"):
                    with open(os.path.join(fetched, path), "rb") as read:
                        self.assertEqual(read.read(), data, path)
            self.assertEqual([os.path.join(base, name) for base, _, names in
                              os.walk(os.path.join(fetched, "apt", "pool")) for name in names], [])
            self.assertIsNotNone(there.tops_age(["apt/dists/stable/InRelease"]))
            self.assertIsNone(there.tops_age(["apt/dists/prerelease/InRelease"]))
            there.remove(sorted(files, key=upload.removal_order))
            self.assertEqual(there.checksums(list(files)), {})
            self.assertIsInstance(there.usage(), str)

    def test_publishes(self):
        """make publish to the kind: a first publish; one with nothing new
        rewrites nothing; a served file not as a publish left it is
        refused, nothing written; eight publishes keep as many generations
        by SHA512 as by SHA256, and remove nothing but what publishes
        wrote."""
        self.empty()
        self.assert_ok(self.publish(VERSIONS[0]))
        before = self.served()
        with self.subTest("nothing new"):
            said = self.assert_ok(self.publish(VERSIONS[0]))
            self.assertEqual(re.findall(r"(?m)^(apt|yum) \w+: (\S+);", said),
                             [(kind, "unchanged") for kind in ("apt", "apt", "yum", "yum")])
            self.assertEqual(self.served(), before)
        stable = "apt/dists/stable"
        deb = "apt/pool/main/q/quorvane-agent/quorvane-agent_1.2.3_arm64.deb"

        def by_hash(hash_name):
            return "%s/main/binary-amd64/by-hash/%s/%s" % (
                stable, hash_name, release_digest(self.fetched(stable + "/InRelease"),
                                                  hash_name, "main/binary-amd64/Packages.gz"))

        def changed(path):
            data = self.read(path)
            return bytes([data[0] ^ 1]) + data[1:]

        faults = [
            # (the path changed, its bytes there instead, what the line says)
            *((by_hash(hash_name), None, "served: %s is not the file InRelease lists")
              for hash_name in ("SHA256", "SHA512")),
            (deb, None, "served: %s is not the file"),
            ("apt/pool/main/q/quorvane-agent/quorvane-agent_1.2.2_amd64.deb", b"a stranger",
             "served: %s at "),
        ]
        for path, data, reason in faults:
            with self.subTest(refused=path):
                undo = self.replace(path, changed(path) if data is None else data)
                try:
                    served = self.served()
                    assert_refused(self, self.publish(VERSIONS[1]), reason % path)
                    self.assertEqual(self.served(), served)
                finally:
                    undo()
        for path, data in ADMINISTRATORS.items():
            self.replace(path, data)
        for arguments in ((PRERELEASE,), (VERSIONS[1], "ROLLOUT=10"), (VERSIONS[1], "ROLLOUT=20"),
                          (VERSIONS[1], "ROLLOUT=40"), (VERSIONS[1], "ROLLOUT=60"),
                          (VERSIONS[1], "ROLLOUT=80"), (VERSIONS[1],)):
            with self.subTest(published=arguments):
                before = self.served()
                self.assert_ok(self.publish(*arguments))
                after = self.served()
                for path in sorted(set(before) - set(after)):
                    self.assertRegex(path, GENERATION)
                for path, data in ADMINISTRATORS.items():
                    self.assertEqual(self.read(path), data)
        kept = {}
        for path in self.served():
            found = re.fullmatch(r"(.*/by-hash)/(SHA256|SHA512)/.*", path)
            if found:
                kept.setdefault(found.group(1), {}).setdefault(found.group(2), set()).add(path)
        self.assertTrue(kept)
        for folder, by_hash_name in sorted(kept.items()):
            with self.subTest(generations_of=folder):
                self.assertEqual(len(by_hash_name.get("SHA512", ())),
                                 len(by_hash_name.get("SHA256", ())), by_hash_name)

    def read(self, path):
        raise NotImplementedError

    def fetched(self, path):
        """A file of what is served, as a file here."""
        copy = os.path.join(work_dir("contract-read-%s" % type(self).__name__),
                            os.path.basename(path))
        with open(copy, "wb") as written:
            written.write(self.read(path))
        return copy


class FolderContract(Contract):
    """A folder the test's own files are in."""

    folder = None

    def served(self):
        found = {}
        for base, folders, names in os.walk(self.folder):
            folders[:] = [name for name in folders if not name.startswith(".")]
            for name in names:
                path = os.path.join(base, name)
                with open(path, "rb") as data:
                    digest = hashlib.sha256(data.read()).hexdigest()
                stat = os.stat(path)
                # A file written anew is another inode, or was changed.
                found[os.path.relpath(path, self.folder)] = (digest, stat.st_ino,
                                                             stat.st_ctime_ns)
        return found

    def read(self, path):
        with open(os.path.join(self.folder, path), "rb") as data:
            return data.read()

    def replace(self, path, data):
        full = os.path.join(self.folder, path)
        original = self.read(path) if os.path.exists(full) else None
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as written:
            written.write(data)

        def undo():
            if original is None:
                os.remove(full)
            else:
                with open(full, "wb") as written:
                    written.write(original)
        return undo

    def lose_lock(self, held):
        # The holder there ends, as it does when its connection drops.
        held.holder.kill()
        held.holder.wait()

    def empty(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)


class DestinationFolder(FolderContract, unittest.TestCase):
    """A folder here."""

    uses = {"releases"}

    def setUp(self):
        self.folder = os.path.join(CONFIG["work_dir"], "site", "contract-folder")
        self.text = self.folder


class DestinationOverSsh(FolderContract, unittest.TestCase):
    """A folder over ssh, reached through the tests' sshd."""

    uses = {"releases"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sshd = SshServer(work_dir("contract-sshd")).start()

    @classmethod
    def tearDownClass(cls):
        cls.sshd.stop()
        super().tearDownClass()

    def setUp(self):
        self.folder = os.path.join(CONFIG["work_dir"], "site", "contract-over-ssh")
        self.text = "127.0.0.1:" + self.folder

    def environment(self):
        return {"RSYNC_RSH": self.sshd.rsync_rsh}


class DestinationBucket(Contract, unittest.TestCase):
    """A bucket of the tests' RADOS Gateway (the one the bucket groups
    share)."""

    uses = {"releases", "object_store"}
    text = "s3://%s/served" % BUCKET
    prefix = "served/"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.store = shared_store()
        cls.s3 = cls.store.create_bucket(BUCKET)

    def environment(self):
        return self.store.publishers_environment(work_dir("contract-aws"))

    def objects(self):
        found = {}
        for page in self.s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET,
                                                                      Prefix=self.prefix):
            for entry in page.get("Contents", ()):
                found[entry["Key"][len(self.prefix):]] = entry
        return found

    def served(self):
        # An object put again has a time of its own, whatever its bytes.
        return {path: (entry["ETag"], entry["LastModified"]) for path, entry in
                self.objects().items() if not any(part.startswith(".")
                                                  for part in path.split("/"))}

    def read(self, path):
        return self.s3.get_object(Bucket=BUCKET, Key=self.prefix + path)["Body"].read()

    def replace(self, path, data):
        key = self.prefix + path
        try:
            original = self.s3.get_object(Bucket=BUCKET, Key=key)
            kept = original["Body"].read(), original["Metadata"]
        except self.s3.exceptions.NoSuchKey:
            kept = None
        # The publish's metadata carried over, as a copy that keeps it would.
        self.s3.put_object(Bucket=BUCKET, Key=key, Body=data,
                           Metadata=kept[1] if kept else {})

        def undo():
            if kept is None:
                self.s3.delete_object(Bucket=BUCKET, Key=key)
            else:
                self.s3.put_object(Bucket=BUCKET, Key=key, Body=kept[0], Metadata=kept[1])
        return undo

    def lose_lock(self, held):
        # Not renewed in time: another publish broke it and holds it now.
        del held
        self.s3.delete_object(Bucket=BUCKET, Key=self.prefix + ".publish-lock")
        self.holder()

    def empty(self):
        keys = [self.prefix + path for path in self.objects()]
        for start in range(0, len(keys), 1000):
            self.s3.delete_objects(Bucket=BUCKET, Delete={
                "Objects": [{"Key": key} for key in keys[start:start + 1000]]})
