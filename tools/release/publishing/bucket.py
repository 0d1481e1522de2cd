"""A bucket of an S3-compatible object store as the destination,
s3://BUCKET[/PREFIX], answering what a served folder answers (the
destination.Destination it implements): a listing, which files hold which bytes, the indexes
read, files put and removed, and a lock. The store and its credentials
come as the S3 tools take them: AWS_PROFILE, ~/.aws/config and
credentials, AWS_REGION, AWS_ENDPOINT_URL (or the profile's
endpoint_url), the usual credential variables; with an endpoint of its
own, a store is addressed by path.

An object's bytes are known without reading them: each is put whole in
one request, so its ETag is the MD5 the store computed of the bytes it
holds; each carries, in its metadata, the MD5 and SHA-256 of the bytes
the publish put. An object holds the bytes an index names when the
metadata's SHA-256 is the index's and the ETag is the metadata's MD5:
metadata a copy or an overwrite carried over from other bytes does not
match the ETag of the bytes there.

Each object gets the Content-Type of what its bytes are, and the
Cache-Control a CDN in front obeys: a year, immutable,
for what never changes under its name; a short max-age (MAX_AGE=, 60 s)
that caches revalidate for what does (the files that sign or name the
rest, the plain indexes, the keyring). So what a publish makes
unreferenced is removed only once the indexes that named it have been
replaced for twice that max-age: until then a cache may still hand a
client the old InRelease, and the client asks for what it names.

The lock is an object, .publish-lock below the prefix, created only where
none is (If-None-Match: *), saying who holds it and since when, and
renewed while the publish runs (If-Match: the ETag it put last, so a
publish that lost it never takes it back unawares); a renewal that fails
is tried again while the lease lasts, and one not renewed within it
stops the publish before its next step. One older than its lease, or
left by a process of this machine and PID namespace that is gone, is broken, on one line
saying whose it was. A store that does not refuse a second
create cannot hold a lock: the publish says so and refuses, unless given
LOCK=none.

Whatever the store refuses, or a store not reached, is one line that
says which request failed and what the store said; a bucket that is not
there is named. Keys that end in / (folder markers) are no files, and
passed over."""

import base64
import concurrent.futures
import datetime
import email.utils
import getpass
import hashlib
import json
import os
import re
import socket
import threading
import time

from repository_layout import (IMAGE_SIGNATURE, PACKAGE, RELEASE_FILE, SIGNATURE, TOP_INDEX, YUM,
                               role)
from tool import Refused
from work_folder import pid_namespace, started

IMMUTABLE = "public, max-age=31536000, immutable"
LOCK = ".publish-lock"
LEASE_SECONDS = 120
RENEW_SECONDS = 30
# A renewal that failed is tried again this soon, while the lease lasts;
# each of its requests connects and is answered within LOCK_SECONDS.
RETRY_SECONDS = 5
LOCK_SECONDS = 10
CONNECT_SECONDS = 20
ANSWER_SECONDS = 60
AT_ONCE = 8  # requests under way at once
DELETED_AT_ONCE = 1000  # the most one DeleteObjects takes
BUCKET = re.compile(r"s3://([a-z0-9][a-z0-9.-]{1,61}[a-z0-9])(/[^\0]*)?")

TEXT = "text/plain; charset=utf-8"
# What a file is, by its first bytes.
MAGIC = (
    (re.compile(rb"\x1f\x8b"), "application/gzip"),
    (re.compile(rb"\xfd7zXZ\x00"), "application/x-xz"),
    (re.compile(rb"\x28\xb5\x2f\xfd"), "application/zstd"),
    (re.compile(rb"BZh[1-9]1AY&SY"), "application/x-bzip2"),
    (re.compile(rb"PK\x03\x04"), "application/zip"),
    (re.compile(rb"!<arch>\ndebian-binary"), "application/vnd.debian.binary-package"),
    (re.compile(rb"\xed\xab\xee\xdb"), "application/x-rpm"),
    (re.compile(rb"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"), "application/x-msi"),
    (re.compile(rb".{257}ustar", re.DOTALL), "application/x-tar"),
)
# ASCII armor, by its first line.
ARMOR = (
    (b"-----BEGIN PGP SIGNATURE-----", "application/pgp-signature"),
    (b"-----BEGIN PGP PUBLIC KEY BLOCK-----", "application/pgp-keys"),
    # An OpenSSH signature (SHA256SUMS.sig) has no type of its own: it is
    # text, and shown as such.
    (b"-----BEGIN SSH SIGNATURE-----", TEXT),
)
# A metalink, by its namespace: version 3 (dnf's) and RFC 5854's.
METALINKS = (("http://www.metalinker.org/", "application/metalink+xml"),
             ("urn:ietf:params:xml:ns:metalink", "application/metalink4+xml"))
# Binary OpenPGP: the tag of the first packet, in the old format or the new.
OPENPGP_PACKETS = {2: "application/pgp-signature", 6: "application/pgp-keys"}


def cache_control(path, max_age):
    """The Cache-Control of the object `path` (below the prefix)."""
    found = role(path)
    if found.repository == YUM and found.kind in (TOP_INDEX, SIGNATURE):
        # dnf reads repomd.xml and its signature as two files: a cache
        # that kept each for its own max-age would pair one generation's
        # with the other's for that long. Revalidated at every read, they
        # are paired as the store has them.
        return "public, max-age=0, must-revalidate"
    if found.generation or found.kind in (PACKAGE, RELEASE_FILE, IMAGE_SIGNATURE):
        return IMMUTABLE
    return "public, max-age=%d, must-revalidate" % max_age


def content_type(path, data):
    """The Content-Type of the object `path` holding `data`: what its bytes
    are, not what its name says (apt's by-hash files have none, and a
    .sig may be OpenPGP's or OpenSSH's). Text is UTF-8 text; Markdown
    (the release notes) is told from other text by its name alone."""
    for magic, kind in MAGIC:
        if magic.match(data):
            return kind
    if data[:2] == b"MZ" and data[int.from_bytes(data[0x3c:0x40], "little"):][:4] == \
            b"PE\0\0":
        return "application/vnd.microsoft.portable-executable"
    start = data.lstrip()
    for armor, kind in ARMOR:
        if start.startswith(armor):
            return kind
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        if data[0] & 0x80:  # an OpenPGP packet
            tag = (data[0] & 0x3f) if data[0] & 0x40 else (data[0] >> 2) & 0x0f
            return OPENPGP_PACKETS.get(tag, "application/octet-stream")
        return "application/octet-stream"
    if "\0" in text:
        return "application/octet-stream"
    if text.lstrip("\ufeff \t\r\n").startswith("<?xml"):
        for namespace, kind in METALINKS:
            if 'xmlns="%s"' % namespace in text[:500]:
                return kind
        return "application/xml"
    if text[:1] in ("{", "["):
        try:
            json.loads(text)
            return "application/json"
        except ValueError:
            pass
    if path.endswith(".md"):
        return "text/markdown; charset=utf-8"
    return TEXT


def fetched(path, paths):
    """Whether fetching `paths` (files, folders) takes the object `path`:
    one of them, or below one; never a folder marker (a key ending in /),
    nor one whose name or folder's starts with a dot (the lock, an
    editor's or a sync tool's files)."""
    return any(path == top or path.startswith(top + "/") for top in paths) and \
        not path.endswith("/") and not any(part.startswith(".") for part in path.split("/"))


def holder_gone(held):
    """Whether the lock's holder `held` (as holder() wrote it) is certainly
    gone: a process of this machine, since its boot, and of this PID
    namespace (a pid of another, a container's or unshare's, names no
    process here), that is not running. A holder that names no namespace
    (an older publish) may be of another: its lease decides."""
    namespace = pid_namespace()
    return held.get("host") == socket.gethostname() and held.get("boot") == boot_id() and \
        bool(namespace) and held.get("pid_namespace") == namespace and \
        isinstance(held.get("pid"), int) and started(held["pid"]) != held.get("started")


def boot_id():
    try:
        with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as boot:
            return boot.read().strip()
    except OSError:
        return ""


class Bucket:
    def __init__(self, text, options=None, given=None):
        match = BUCKET.fullmatch(text)
        prefix = (match.group(2) or "/")[1:].rstrip("/") if match else ""
        if not match or any(part in ("", ".", "..") for part in prefix.split("/") if prefix):
            raise Refused("DESTINATION=%s: give s3://bucket[/prefix]" % text)
        self.text, self.bucket, self.prefix = text, match.group(1), prefix
        self.options, self.given = options, given
        self.max_age = options.max_age if options else 60
        self.removal_hold = 2 * self.max_age
        self.listed = {}  # {path: the listing's entry} of what listing() saw
        self.server_time = None  # the store's clock, as its last answer gave it
        self.requests, self.sent, self.received = 0, 0, 0
        self._client, self._count_lock = None, threading.Lock()
        # botocore's, once it is imported: until then nothing is caught.
        self._errors, self._client_error = (), ()
        self._conditions = threading.local()  # the headers of this thread's next PUT
        self._lock_etag, self._lock_lost, self._renewing = None, False, None
        self._lock_etags = set()  # every ETag this publish's lock has had
        self._lock_client = None
        self._not_renewed = None  # what the store said to the last renewal tried in time
        self._lock_mutex = threading.Lock()  # the renewal against the checks

    @classmethod
    def check(cls, text, options):
        cls(text)
        cls.check_settings(options)
        if options.bwlimit:
            raise Refused("BWLIMIT= limits rsync, which a bucket is not written with")

    @staticmethod
    def check_settings(options):
        """MAX_AGE= and LOCK=, a bucket's settings, as they must be written."""
        if options.max_age_text and not (options.max_age_text.isdigit() and
                                         int(options.max_age_text) <= 31536000):
            raise Refused("MAX_AGE=%s: give seconds, a whole number up to a year"
                          % options.max_age_text)
        if options.lock not in ("", "none"):
            raise Refused("LOCK=%s: only LOCK=none is taken (a store that cannot hold a lock)"
                          % options.lock)

    # The store

    @property
    def client(self):
        if self._client is None:
            self._client = self._connect()
            # Once the lock's lease has lapsed no request of the publish's
            # goes out (nor a retry): another publish may hold the lock by
            # now, and a stalled store would hold this one for the minutes
            # its retries take.
            self._client.meta.events.register("before-send.s3", self._refuse_if_lapsed)
        return self._client

    def _refuse_if_lapsed(self, **_):
        self.refuse_if_not_renewed()

    def _connect(self, timeouts=None):
        """A client of the store; with `timeouts` (seconds), one whose
        requests each connect and answer within them, tried once."""
        # pylint: disable=import-outside-toplevel (boto3 only for buckets)
        try:
            import boto3
            import botocore.config
            import botocore.exceptions
        except ImportError:
            raise Refused("%s: publishing to a bucket needs boto3 (Debian's python3-boto3; make "
                          "publish installs it)" % self.text) from None
        self._errors = (botocore.exceptions.BotoCoreError, botocore.exceptions.ClientError)
        self._client_error = botocore.exceptions.ClientError
        given = (self.options.aws if self.options else None) or {}
        try:
            session = boto3.session.Session(profile_name=os.environ.get("AWS_PROFILE") or None,
                                            **given)
            scoped = session._session.get_scoped_config()  # pylint: disable=protected-access
            region = os.environ.get("AWS_REGION") or session.region_name or "us-east-1"
            container_token = self.options.aws_container_token if self.options else None
            if container_token:
                # The container's credentials are asked for now, while the
                # token the program took out of its environment is at hand.
                os.environ["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = container_token
                try:
                    session.get_credentials()
                finally:
                    os.environ.pop("AWS_CONTAINER_AUTHORIZATION_TOKEN", None)
        except botocore.exceptions.BotoCoreError as failure:
            raise Refused("%s: cannot read the store's settings (~/.aws, AWS_PROFILE): %s"
                          % (self.text, said(failure))) from None
        s3_settings = scoped.get("s3") if isinstance(scoped.get("s3"), dict) else {}
        # Read here: the botocore of Debian 12 predates AWS_ENDPOINT_URL.
        endpoint = os.environ.get("AWS_ENDPOINT_URL_S3") or os.environ.get("AWS_ENDPOINT_URL") \
            or s3_settings.get("endpoint_url") or scoped.get("endpoint_url") or None
        addressing = s3_settings.get("addressing_style") or ("path" if endpoint else "auto")
        tries = {"total_max_attempts": 1} if timeouts else {"max_attempts": 5}
        try:
            client = session.client("s3", endpoint_url=endpoint, region_name=region,
                                    config=botocore.config.Config(
                                        s3={"addressing_style": addressing},
                                        retries={**tries, "mode": "standard"},
                                        connect_timeout=timeouts or CONNECT_SECONDS,
                                        read_timeout=timeouts or ANSWER_SECONDS,
                                        max_pool_connections=AT_ONCE * 2))
        except (botocore.exceptions.BotoCoreError, ValueError) as failure:
            raise Refused("%s: cannot reach the store at %s (AWS_ENDPOINT_URL, AWS_REGION, or "
                          "the profile's endpoint_url and region): %s"
                          % (self.text, endpoint or "AWS's address", said(failure))) from None
        client.meta.events.register("before-sign.s3.PutObject", self._add_conditions)
        client.meta.events.register("before-send.s3", self._count_request)
        client.meta.events.register("after-call.s3", self._note_time)
        return client

    def _add_conditions(self, request, **_):
        # Debian's boto3 has no IfNoneMatch or IfMatch for PutObject.
        for name, value in getattr(self._conditions, "headers", {}).items():
            request.headers[name] = value

    def _count_request(self, request, **_):
        length = request.headers.get("Content-Length") or "0"
        if isinstance(length, bytes):
            length = length.decode("ascii", "replace")
        with self._count_lock:
            self.requests += 1
            self.sent += int(length) if length.isdigit() else 0

    def _note_time(self, http_response, **_):
        date = http_response.headers.get("date") if http_response is not None else None
        if date:
            try:
                self.server_time = email.utils.parsedate_to_datetime(date).timestamp()
            except (TypeError, ValueError):
                pass

    def key(self, path):
        return "%s/%s" % (self.prefix, path) if self.prefix else path

    def path(self, key):
        return key[len(self.prefix) + 1:] if self.prefix else key

    def call(self, what, operation, **arguments):
        """A request; what fails is refused on one line (no credentials,
        no store there, the store's error), and its log line kept."""
        client = self.client
        try:
            return getattr(client, operation)(Bucket=self.bucket, **arguments)
        except self._errors as failure:
            raise self.failed(what, failure) from None

    def failed(self, what, failure):
        """The refusal of `what` (a request) that the store answered with
        `failure`, or that did not reach it: one line."""
        if self.error_code(failure)[0] == "NoSuchBucket":
            return Refused("%s: the store has no bucket %s: a publish never makes it; make it, "
                           "with the policy that lets anyone read what is served, first "
                           "(RELEASING.md, A first release, 2)" % (self.text, self.bucket))
        return Refused("%s: %s failed: %s" % (self.text, what, said(failure)))

    def error_code(self, failure):
        if isinstance(failure, self._client_error):
            return failure.response.get("Error", {}).get("Code", ""), \
                failure.response.get("ResponseMetadata", {}).get("HTTPStatusCode")
        return "", None

    def put_object(self, path, data, conditions=None, client=None, **arguments):
        """PutObject of `data` at `path`, with the headers `conditions`;
        the store's answer, or the ClientError it gave."""
        client = client or self.client
        self._conditions.headers = conditions or {}
        try:
            return client.put_object(Bucket=self.bucket, Key=self.key(path), Body=data,
                                     **arguments)
        except self._client_error as failure:
            return failure
        except self._errors as failure:
            raise self.failed("putting " + path, failure) from None
        finally:
            self._conditions.headers = {}

    def each(self, work, items):
        with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
            return list(pool.map(work, items))

    def logged(self, lines):
        with open(self.given.log, "ab") as log:
            log.write(b"".join(os.fsencode(line) + b"\n" for line in lines))

    # What a served folder answers

    def list_below(self, top, itself=False):
        """{path: entry} of every object below the path `top` (and those
        whose key begins as its does, `itself` too), and so known (listed).
        A folder's marker (a key ending in /, as consoles and sync tools
        make) is no file, and passed over."""
        found = {}
        pages = self.client.get_paginator("list_objects_v2").paginate(
            Bucket=self.bucket, Prefix=self.key(top) + ("/" if top and not itself else ""))
        try:
            for page in pages:
                for entry in page.get("Contents", ()):
                    if not entry["Key"].endswith("/"):
                        found[self.path(entry["Key"])] = entry
        except self._errors as failure:
            raise self.failed("listing " + top, failure) from None
        self.listed.update(found)
        return found

    def listing(self, tops, link_tops=()):
        """({path: size} below `tops`, no link: a bucket has none)."""
        del link_tops
        self.logged(["$ list %s %s" % (self.text, " ".join(tops))])
        found = {}
        for top in tops:
            found.update(self.list_below(top))
        return {path: entry["Size"] for path, entry in found.items()}, set()

    def holds(self, path, digest):
        """Whether the object `path` holds the bytes of SHA-256 `digest`."""
        client = self.client
        try:
            head = client.head_object(Bucket=self.bucket, Key=self.key(path))
        except self._errors as failure:
            if self.error_code(failure)[1] == 404:
                return False
            raise self.failed("checking " + path, failure) from None
        metadata = head.get("Metadata", {})
        return metadata.get("sha256") == digest and \
            head.get("ETag", "").strip('"') == metadata.get("md5")

    def differing(self, expected):
        paths = sorted(expected)
        self.logged(["$ check %s: %d objects" % (self.text, len(paths))])
        held = self.each(lambda path: path in self.listed and self.holds(path, expected[path]),
                         paths)
        return {path for path, good in zip(paths, held) if not good}

    def read(self, path, client=None):
        """The bytes of the object `path`, and its entry; None when there is
        none. `client`: another than the publish's own."""
        client = client or self.client
        try:
            got = client.get_object(Bucket=self.bucket, Key=self.key(path))
            data = got["Body"].read()
        except self._errors as failure:
            if self.error_code(failure)[0] in ("NoSuchKey", "404"):
                return None, None
            raise self.failed("reading " + path, failure) from None
        with self._count_lock:
            self.received += len(data)
        return data, got

    def checksums(self, paths):
        self.logged(["$ read %s %s" % (self.text, " ".join(paths))])
        read = self.each(lambda path: self.read(path)[0], paths)
        return {path: hashlib.sha256(data).hexdigest() for path, data in zip(paths, read)
                if data is not None}

    def fetch(self, paths, into, what):
        """Each object each of `paths` names (itself, or those below it),
        into `into`, each file with its object's time."""
        self.logged(["$ %s from %s" % (what, self.text)])
        found = {}
        for top in sorted(set(paths)):
            # One listing finds the file and what is below the folder.
            found.update({path: entry for path, entry in self.list_below(top, itself=True).items()
                          if fetched(path, [top])})
        # Known as listed: a put of the same bytes is no request.
        self.listed.update(found)

        def download(path):
            data, _ = self.read(path)
            if data is None:
                return
            target = os.path.join(into, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as written:
                written.write(data)
            stamp = found[path]["LastModified"].timestamp()
            os.utime(target, (stamp, stamp))

        self.each(download, sorted(found))

    def put(self, tree, files, step, progress):
        """Puts `files` of `tree`, each whole in one request, with its
        checksums, Cache-Control and Content-Type; all in place when it
        returns. One the listing showed with these bytes already stays."""
        lines = []

        def upload(path):
            with open(os.path.join(tree, path), "rb") as source:
                data = source.read()
            md5 = hashlib.md5(data)
            entry = self.listed.get(path)
            if entry and entry.get("ETag", "").strip('"') == md5.hexdigest() and \
                    entry.get("Size") == len(data):
                return
            answer = self.put_object(path, data, ContentMD5=base64.b64encode(md5.digest())
                                     .decode(), ContentType=content_type(path, data),
                                     CacheControl=cache_control(path, self.max_age),
                                     Metadata={"sha256": hashlib.sha256(data).hexdigest(),
                                               "md5": md5.hexdigest()})
            if isinstance(answer, self._client_error):
                raise self.failed("uploading %s (step %d)" % (path, step), answer)
            if answer.get("ETag", "").strip('"') != md5.hexdigest():
                raise Refused("%s: the store holds other bytes than were put for %s"
                              % (self.text, path))
            lines.append("put %s" % path)

        self.each(progress.counted(upload), files)
        self.logged(sorted(lines))

    def remove(self, paths):
        if not paths:
            return
        self.logged(["removing %s" % path for path in paths])
        for start in range(0, len(paths), DELETED_AT_ONCE):
            answer = self.call("removing what is no longer served", "delete_objects", Delete={
                "Objects": [{"Key": self.key(path)} for path in
                            paths[start:start + DELETED_AT_ONCE]], "Quiet": True})
            if answer.get("Errors"):
                failed = answer["Errors"][0]
                raise Refused("%s: removing %s failed: %s" % (
                    self.text, self.path(failed.get("Key", "")), failed.get("Message", "")))

    def tops_age(self, paths):
        """Seconds since the newest of the listed `paths` was put, by the
        store's clock; None when none was listed."""
        times = [self.listed[path]["LastModified"].timestamp() for path in paths
                 if path in self.listed]
        if not times:
            return None
        return (self.server_time or time.time()) - max(times)

    def usage(self):
        return "%d requests, %d bytes sent, %d bytes received" % (
            self.requests, self.sent, self.received)

    # The lock

    def holder(self):
        return {"owner": "%s@%s" % (getpass.getuser(), socket.gethostname()),
                "host": socket.gethostname(), "boot": boot_id(), "pid": os.getpid(),
                "pid_namespace": pid_namespace(), "started": started(os.getpid()),
                "lease_seconds": LEASE_SECONDS,
                "since": datetime.datetime.now(datetime.timezone.utc)
                .strftime("%Y-%m-%dT%H:%M:%SZ")}

    def lock(self):
        body = json.dumps(self.holder(), sort_keys=True).encode()
        self.logged(["$ lock %s" % self.text])
        answer = self.put_object(LOCK, body, {"If-None-Match": "*"},
                                 ContentType="application/json", CacheControl="no-store")
        if not isinstance(answer, self._client_error):
            # A store that ignores the condition takes the same create twice.
            again = self.put_object(LOCK, body, {"If-None-Match": "*"},
                                    ContentType="application/json", CacheControl="no-store")
            if isinstance(again, self._client_error) and \
                    self.error_code(again)[1] == 412:
                self.hold(body, answer["ETag"].strip('"'))
                return
            self.call("removing the lock", "delete_object", Key=self.key(LOCK))
            return self.without_lock()
        code, status = self.error_code(answer)
        if status == 501 or code == "NotImplemented":
            return self.without_lock()
        if status != 412:
            raise self.failed("taking the lock", answer)
        data, entry = self.read(LOCK)
        if data is None:
            raise Refused("another publish to %s was ending as this one began; try again"
                          % self.text)
        try:
            held = json.loads(data)
        except ValueError:
            held = {}
        if not isinstance(held, dict):
            held = {}
        whose = "%s, since %s" % (held.get("owner", "someone"), held.get("since", "a time "
                                                                              "not said"))
        gone = holder_gone(held)
        lease = held.get("lease_seconds")
        age = (self.server_time or time.time()) - entry["LastModified"].timestamp()
        stale = not isinstance(lease, (int, float)) or age > lease
        if not gone and not stale:
            raise Refused("another publish to %s is running (%s holds the lock); try again "
                          "when it is done" % (self.text, whose))
        taken = self.put_object(LOCK, body, {"If-Match": entry["ETag"].strip('"')},
                                ContentType="application/json", CacheControl="no-store")
        if isinstance(taken, self._client_error):
            raise Refused("another publish to %s took the lock as this one began; try again "
                          "when it is done" % self.text)
        self.given.warn("broke the lock on %s of %s: %s" % (
            self.text, whose, "its process is gone" if gone else
            "not renewed for %d s" % age))
        self.hold(body, taken["ETag"].strip('"'))

    def without_lock(self):
        if not self.options or self.options.lock != "none":
            raise Refused("%s: the store does not refuse a second create of the same object "
                          "(If-None-Match: *), so it cannot hold a publish's lock; give "
                          "LOCK=none to publish without one, when no other publish can run"
                          % self.text)
        self.given.warn("%s: publishing without a lock (LOCK=none)" % self.text)

    def hold(self, body, etag):
        """Holds the lock put as `etag`, renewing it until release(). A
        renewal that fails (a dropped connection, the store's error) is
        tried again while the lease lasts; one the store refuses for
        another's lock (412), or none in time, loses it, and the next
        check says so."""
        self._lock_etag = etag
        self._lock_etags.add(etag)
        stop = threading.Event()
        # The lock's requests are each answered within LOCK_SECONDS, tried
        # once: a stalled store holds neither the renewal nor the checks
        # nor the release for the minutes the uploads' retries may take.
        client = self._lock_client = self._connect(LOCK_SECONDS)

        def renewed():
            """The store's status for the renewal (None: no answer), and
            what it said when it refused or failed."""
            self._conditions.headers = {"If-Match": self._lock_etag}
            try:
                answer = client.put_object(Bucket=self.bucket, Key=self.key(LOCK), Body=body,
                                           ContentType="application/json",
                                           CacheControl="no-store")
            except self._errors as failure:
                return self.error_code(failure)[1], said(failure)
            except Exception as failure:  # pylint: disable=broad-except (the thread goes on)
                return None, " ".join(str(failure).split()) or type(failure).__name__
            finally:
                self._conditions.headers = {}
            self._lock_etag = answer["ETag"].strip('"')
            self._lock_etags.add(self._lock_etag)
            return 200, None

        def renew():
            lease_from, wait = time.monotonic(), RENEW_SECONDS
            while not stop.wait(wait):
                with self._lock_mutex:
                    began = time.monotonic()
                    status, why = renewed()
                    if status == 200:
                        lease_from, wait = began, RENEW_SECONDS
                        continue
                    if status == 412:  # another publish broke it
                        self._lock_lost = True
                        return
                    # Another try only where it would end within the lease.
                    wait = RETRY_SECONDS
                    if time.monotonic() + wait + LOCK_SECONDS >= lease_from + LEASE_SECONDS:
                        self._lock_lost, self._not_renewed = True, why
                        return

        thread = threading.Thread(target=renew, daemon=True)
        thread.start()
        self._renewing = stop, thread

    def refuse_if_not_renewed(self):
        if self._not_renewed:
            raise Refused("the lock on %s could not be renewed within its lease of %d s (%s): "
                          "another publish may have broken it and run meanwhile; run make "
                          "publish again" % (self.text, LEASE_SECONDS, self._not_renewed))

    def still_locked(self):
        if not self._renewing:
            return
        with self._lock_mutex:
            lost = self._lock_lost
        # Read without the mutex: a store that stalls the read must not hold
        # the renewals back too. A renewal meanwhile puts an ETag of ours.
        data, entry = self.read(LOCK, self._lock_client) if not lost else (None, None)
        with self._lock_mutex:
            held = data is not None and entry["ETag"].strip('"') in self._lock_etags
        self.refuse_if_not_renewed()
        if not held:
            raise Refused("the lock on %s was lost (it was not renewed in time, and another "
                          "publish broke it): another publish may have run meanwhile; run "
                          "make publish again" % self.text)

    def release(self):
        if not self._renewing:
            return
        stop, thread = self._renewing
        stop.set()
        thread.join()
        self._renewing = None
        try:
            head = self._lock_client.head_object(Bucket=self.bucket, Key=self.key(LOCK))
            if head["ETag"].strip('"') == self._lock_etag:
                self._lock_client.delete_object(Bucket=self.bucket, Key=self.key(LOCK))
        except self._errors:
            pass  # its lease ends it


def said(failure):
    """What a store's error says, on one line."""
    response = getattr(failure, "response", None)
    if response:
        error = response.get("Error", {})
        told = " ".join(("%s %s" % (error.get("Code", ""), error.get("Message", ""))).split())
        if told:
            return told
    return " ".join(str(failure).split())
