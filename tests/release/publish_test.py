"""make publish, as a publisher runs it and as fleets live through it.
nginx serves the destination on 127.0.0.1; machines subscribed by the
README's lines (apt-get and dnf in throwaway roots) to each channel follow
1.2.3, its successor's release candidate 1.2.4-rc.1 and 1.2.4 as they are
published; clients that update while a publish runs, or after one was
killed, never fail, where a plain copy fails them; what make publish
refuses leaves the destination as it was; the image goes to a registry,
and podman pulls it for other processors."""

import contextlib
import fcntl
import hashlib
import json
import os
import pty
import pwd
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import targets
from agent_testing import CONFIG, work_dir
from clients import AptClient, ImageMachine, UpdateLoop, YumClient
from packages_test import run
import key_holders
from releasing import (HELD_PASSPHRASE, PRERELEASE, RELEASED, TOKEN_PIN, VERSIONS,
                       MAKE_SECONDS, Make, assert_refused, gnupg_home, gpg,
                       key_fingerprints, make_release,
                       openpgp_sign, package_version, release_key, released_dist,
                       revoked_keyring, runner, said_besides_progress, secret_holders, traced)
from repositories_test import change_byte, change_index, other_key, readme_block
from servers import Registry, SshServer, WebServer
import work_folder  # noqa: E402 pylint: disable=wrong-import-order (on the path releasing gives)

CHANNELS = ("stable", "prerelease")
STEPS = 5  # the upload's steps (tools/release/publishing/upload.py)
# The image's platforms that podman pulls: this machine's, and two others.
PULLED_PLATFORMS = ("amd64", "arm64", "s390x")


def publish(destination, version, *arguments, environment=None, key=None, release=None,
            prefix=()):
    """make publish of the release `version` (in the folder `release`, if
    not the fixture's) to `destination`."""
    return make_release(CONFIG["source_dir"], "RELEASE=" + (release or released_dist(version)),
                        "DESTINATION=" + destination, "OPENPGP_KEY=" + (key or release_key()),
                        *arguments, environment=environment, target="publish", prefix=prefix)


def snapshot(folder):
    """Every file below `folder`: its checksum and time."""
    found = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as data:
                found[os.path.relpath(path, folder)] = (hashlib.sha256(data.read()).hexdigest(),
                                                        os.stat(path).st_mtime_ns)
    return found


@contextlib.contextmanager
def restored_after(site, name):
    """`site` put back as it is now after the block, which changes it: a
    copy is kept in the work folder `name`."""
    pristine = os.path.join(CONFIG["work_dir"], name)
    shutil.rmtree(pristine, ignore_errors=True)
    shutil.copytree(site, pristine, symlinks=True)
    try:
        yield
    finally:
        shutil.rmtree(site)
        shutil.copytree(pristine, site, symlinks=True)


def rsync_wrapper(folder):
    """A folder holding an `rsync` for PATH that runs the real one, and at
    an upload step of make publish kills it (KILL_AT=<step>) or, after the
    step, waits for the test's go (PAUSE_DIR: step-<n> is written, go-<n>
    awaited, for twice as long as the test may let the publish run (so a
    test that ends without its go leaves no wrapper waiting); PAUSE_STEPS:
    only at those, "read" for the reading of the served indexes, which
    comes before any upload)."""
    os.makedirs(folder, exist_ok=True)
    wrapper = os.path.join(folder, "rsync")
    with open(wrapper, "w", encoding="ascii") as script:
        script.write("""#!/bin/sh
step=$(printf '%%s\\n' "$@" | sed -n 's|^--files-from=.*/upload-\\([0-9]\\)$|\\1|p')
if [ -z "$step" ] && printf '%%s\\n' "$@" | grep -qx -- '--include=/apt/dists/\\*\\*\\*'; then
    step=read
fi
if [ -n "$step" ] && [ "$step" = "${KILL_AT:-}" ]; then kill -9 "$PPID"; exit 1; fi
%s "$@" || exit $?
if [ -n "$step" ] && [ -n "${PAUSE_DIR:-}" ] &&
        case " ${PAUSE_STEPS:-1 2 3 4 5} " in *" $step "*) true ;; *) false ;; esac; then
    : >"$PAUSE_DIR/step-$step"
    waited=0
    while [ ! -e "$PAUSE_DIR/go-$step" ]; do
        if [ "$waited" -ge %d ]; then
            echo "rsync wrapper: no $PAUSE_DIR/go-$step after %d s" >&2
            exit 1
        fi
        sleep 0.05
        waited=$((waited + 1))
    done
fi
""" % (shutil.which("rsync"), 2 * MAKE_SECONDS["publish"] * 20, 2 * MAKE_SECONDS["publish"]))
    os.chmod(wrapper, 0o755)
    return folder


def rsync_recorder(folder):
    """An `rsync` for PATH that runs the real one and records each file it
    transfers, "recv" or "send", in the file it returns."""
    os.makedirs(folder, exist_ok=True)
    record = os.path.join(folder, "transferred")
    wrapper = os.path.join(folder, "rsync")
    with open(wrapper, "w", encoding="ascii") as script:
        script.write("#!/bin/sh\nexec %s --log-file=%s --log-file-format='%%o %%n' \"$@\"\n"
                     % (shutil.which("rsync"), record))
    os.chmod(wrapper, 0o755)
    return record


def published_once():
    """The folder release.PublishedOnce published 1.2.3 to."""
    return os.path.join(CONFIG["work_dir"], "published-once")


class PublishedOnce(unittest.TestCase):
    """1.2.3 published once, to an empty folder (a fixture): the served
    tree the groups below start from, each in a copy of its own; their apt,
    dnf and rpm take it in. Its indexes are signed as a release manager
    signs them: the key named by fingerprint, held by the gpg-agent of the
    release manager's GnuPG home with its passphrase, which the publish
    only reads."""

    needs = {"windows"}
    uses = {"releases"}
    provides = "published"
    timeout = 900

    def test_the_first_release(self):
        """(A PIN that the environment holds, as a build machine's secret
        store gives it, reaches none of the programs the publish starts.)"""
        home = key_holders.release_managers_home(self)
        fingerprint = key_holders.held_openpgp_key(home, release_key(), HELD_PASSPHRASE)
        before = key_holders.home_state(home)
        record = os.path.join(work_dir("published-once-record"), "programs")
        try:
            Publishing.assert_ok(self, publish(work_dir("published-once"), VERSIONS[0],
                                               key=fingerprint, prefix=traced(record),
                                               environment={
                                                   "GNUPGHOME": home,
                                                   "QUORVANE_AUTHENTICODE_PIN": TOKEN_PIN}))
        finally:
            key_holders.stop_agent(home)
        self.assertEqual(key_holders.home_state(home), before)
        self.assertEqual(secret_holders(record, TOKEN_PIN.encode()), [])


class Publishing:
    """What the groups share: the releases, 1.2.3 published, and nginx
    serving the folder that holds each test's destination."""

    needs = {"windows"}
    uses = {"releases", "published"}
    timeout = 900

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0, (result.stdout + result.stderr).decode(
            errors="replace")[-4000:])
        self.assertEqual(said_besides_progress(result.stderr), [])
        return result.stdout.decode()

    def site(self, name):
        """An empty destination folder below the web server's root."""
        return work_dir(os.path.join("site", name))

    def published_site(self, name):
        """A destination folder below the web server's root that serves
        1.2.3, as published to it: a copy of release.PublishedOnce's."""
        site = self.site(name)
        shutil.copytree(published_once(), site, symlinks=True, dirs_exist_ok=True)
        return site

    @classmethod
    def setUpClass(cls):
        os.makedirs(os.path.join(CONFIG["work_dir"], "site"), exist_ok=True)
        cls.web = WebServer(work_dir("web-%s" % cls.__name__),
                            os.path.join(CONFIG["work_dir"], "site")).start()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def url(self, name):
        return "%s/%s" % (self.web.url, name)


class PublishedChannels(Publishing, unittest.TestCase):
    """Machines on each channel, apt and dnf, as releases are published,
    the first to an empty folder; the image in a registry; the same
    publish twice changes nothing."""

    uses = {"releases"}

    def digest(self, machine, reference):
        raw = machine.run(["skopeo", "inspect", "--raw", "docker://" + reference])
        self.assertEqual(raw.returncode, 0, raw.stderr)
        return "sha256:" + hashlib.sha256(raw.stdout).hexdigest(), json.loads(raw.stdout)

    def trusting_machine(self, registry, image):
        """A machine that trusts the image as README says, the archive
        keyring fetched from the destination."""
        keyring = os.path.join(work_dir("image-keyring"), "quorvane-archive-keyring.gpg")
        fetched = run(["curl", "-fsSL", "-o", keyring,
                       self.url("channels") + "/quorvane-archive-keyring.gpg"])
        self.assertEqual(fetched.returncode, 0, fetched.stderr)
        machine = ImageMachine("trusting-image-machine", registry.address, image,
                               self.url("channels"), keyring)
        self.addCleanup(machine.close)
        return machine

    def test_channels(self):
        destination = self.site("channels")
        with Registry(work_dir("registry")) as registry:
            image = registry.address + "/quorvane/agent"
            # The publisher's podman takes any image: the control that shows
            # what the trusting machine refuses is there to be refused.
            publisher = ImageMachine("publishers-machine", registry.address, image,
                                     self.url("channels"))
            self.addCleanup(publisher.close)
            machines, trusting = {}, None
            for version in RELEASED:
                said = self.assert_ok(publish(destination, version, "REGISTRY=" + image,
                                              environment=publisher.tools_environment))
                with self.subTest(output=version):
                    changed = CHANNELS if version in VERSIONS else ("prerelease",)
                    for kind in ("apt", "yum"):
                        for channel in changed:
                            self.assertRegex(said, r"(?m)^%s %s: published anew; serves .*%s"
                                             % (kind, channel, re.escape(package_version(
                                                 version))))
                    self.assertRegex(said, r"(?m)^%s:%s: sha256:[0-9a-f]{64}$"
                                     % (re.escape(image), re.escape(version)))
                if not machines:
                    for kind, client in (("apt", AptClient), ("yum", YumClient)):
                        for channel in CHANNELS:
                            machines[kind, channel] = client("%s-on-%s" % (kind, channel)) \
                                .subscribe(self.url("channels"), channel)
                    trusting = self.trusting_machine(registry, image)
                    podman_runs = trusting.can_run()
                for (kind, channel), machine in sorted(machines.items()):
                    with self.subTest(version=version, kind=kind, channel=channel):
                        machine.upgrade_all()
                        newest = version if channel == "prerelease" or version in VERSIONS \
                            else VERSIONS[0]
                        self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % newest)
                        if channel == "stable" and version != VERSIONS[0]:
                            self.assertNotIn(package_version(PRERELEASE), machine.versions())
                if version == PRERELEASE:
                    with self.subTest(tag="latest, after a pre-release"):
                        self.assertEqual(self.digest(publisher, image + ":latest")[0],
                                         self.digest(publisher, image + ":" + VERSIONS[0])[0])
                        if podman_runs:
                            pulled = trusting.pull(image + ":latest")
                            self.assertEqual(pulled.returncode, 0, pulled.stderr)

            with self.subTest(publish="the same again"):
                before = snapshot(destination)
                said = self.assert_ok(publish(destination, VERSIONS[1], "REGISTRY=" + image,
                                              environment=publisher.tools_environment))
                self.assertEqual(snapshot(destination), before)
                self.assertRegex(said, r"(?m)^apt stable: unchanged; serves 1\.2\.3, 1\.2\.4$")

            with self.subTest(readme="the downloads checked as README says"):
                self.assert_readmes_check(VERSIONS[1])

            with self.subTest(registry="tags and platforms"):
                digest, index = self.digest(publisher, image + ":" + VERSIONS[1])
                for tag in ("1.2", "1", "latest"):
                    self.assertEqual(self.digest(publisher, "%s:%s" % (image, tag))[0], digest,
                                     tag)
                self.assertEqual(sorted(entry["platform"]["architecture"] +
                                        entry["platform"].get("variant", "")
                                        for entry in index["manifests"]),
                                 sorted(row.oci.replace("/", "")
                                        for row in targets.linux_targets()))
            if podman_runs:
                self.assert_signed(trusting, image, destination)
                self.pull_and_run(trusting, image + ":" + VERSIONS[1])
                self.assert_tampered_refused(trusting, image, destination)
                self.assert_pushed_by_others_refused(trusting, publisher, image, destination)
            with self.subTest(refused="the version's tag names another image"):
                # As someone else pushed it (done already when podman ran).
                pushed = publisher.run(["skopeo", "copy", "--quiet", "--format", "v2s2",
                                        "oci-archive:" + image_archive(VERSIONS[0]),
                                        "docker://%s:%s" % (image, VERSIONS[1])])
                self.assertEqual(pushed.returncode, 0, pushed.stderr)
                before = snapshot(destination)
                assert_refused(self, publish(destination, VERSIONS[1], "REGISTRY=" + image,
                                             environment=publisher.tools_environment),
                               "REGISTRY: %s:%s names another image already" % (image,
                                                                                VERSIONS[1]))
                self.assertEqual(snapshot(destination), before)
            if not podman_runs:
                self.skipTest("rootless podman cannot run here: no subordinate IDs for this "
                              "user; the image's pulls were not tried")

    def assert_readmes_check(self, version):
        """README's lines, followed as written against the web server: the
        allowed_signers line published beside the keyrings verifies the
        release's SHA256SUMS.sig, and the loop over SHA256SUMS downloads
        every file releases/<version>/ serves, each its checksum."""
        home = work_dir("readme-check-home")
        said = b""
        for marker in ("$BASE_URL/allowed_signers", "ssh-keygen -Y verify"):
            script = re.sub(r"(?m)^BASE_URL=.*$", "BASE_URL=" + self.url("channels"),
                            readme_block(marker))
            script = re.sub(r"(?m)^VERSION=.*$", "VERSION=" + version, script)
            followed = run(["sh", "-e", "-c", script], cwd=home, env={**os.environ,
                                                                       "HOME": home})
            said += followed.stdout + followed.stderr
            self.assertEqual(followed.returncode, 0, said.decode(errors="replace"))
        self.assertIn(b'Good "file" signature for release@quorvane.example', said)
        download = os.path.join(home, "Downloads", "quorvane-agent-" + version)
        self.assertEqual(sorted(os.listdir(download)), sorted(
            name for name in os.listdir(released_dist(version))
            if os.path.isfile(os.path.join(released_dist(version), name))))

    def assert_signed(self, trusting, image, destination):
        """podman pulls every tag pushed, the earlier releases' too, for
        each platform, on a machine that trusts only what the archive key
        signed for that very tag."""
        tags = (VERSIONS[0], PRERELEASE, VERSIONS[1], "1.2", "1", "latest")
        for tag in tags:
            for architecture in PULLED_PLATFORMS:
                with self.subTest(pulled=tag, platform=architecture):
                    pulled = trusting.pull("%s:%s" % (image, tag), architecture)
                    self.assertEqual(pulled.returncode, 0, pulled.stderr)
        # One signature a tag that named it: 1.2.3's index and manifests
        # keep theirs for 1.2, 1 and latest after 1.2.4 took those tags.
        for version, count in ((VERSIONS[0], 4), (PRERELEASE, 1), (VERSIONS[1], 4)):
            digest, index = self.digest(trusting, "%s:%s" % (image, version))
            for signed in (digest, *(entry["digest"] for entry in index["manifests"])):
                with self.subTest(signatures_of=version, digest=signed):
                    self.assertEqual(sorted(os.listdir(signatures_folder(destination, signed))),
                                     ["signature-%d" % n for n in range(1, count + 1)])

    def assert_tampered_refused(self, trusting, image, destination):
        """A served signature changed, moved or removed: the platform whose
        manifest it signed is refused, the others still pulled."""
        reference = "%s:%s" % (image, VERSIONS[1])
        _, index = self.digest(trusting, reference)
        manifest = {entry["platform"]["architecture"]: entry["digest"]
                    for entry in index["manifests"]}
        amd64, arm64 = (signatures_folder(destination, manifest[name])
                        for name in ("amd64", "arm64"))

        def changed_by_one_byte():
            # The signature of this very tag: the manifest's others name 1.2, 1 and latest.
            raw = trusting.run(["skopeo", "inspect", "--raw", "docker://%s@%s"
                                % (image, manifest["amd64"])]).stdout
            signed = os.path.join(work_dir("tampered-manifest"), "manifest.json")
            with open(signed, "wb") as written:
                written.write(raw)
            keyring = os.path.join(destination, "quorvane-archive-keyring.gpg")
            fingerprint, = (key.decode() for key in key_fingerprints(keyring))
            with gnupg_home() as home:
                gpg(home, "--import", keyring)
                ours = [name for name in sorted(os.listdir(amd64))
                        if run(["skopeo", "standalone-verify", signed, reference, fingerprint,
                                os.path.join(amd64, name)],
                               env={**os.environ, "GNUPGHOME": home}).returncode == 0]
            self.assertEqual(len(ours), 1, ours)
            change_byte(os.path.join(amd64, ours[0]), os.path.getsize(os.path.join(amd64, ours[0]))
                        // 2)

        def moved():
            shutil.rmtree(amd64)
            shutil.copytree(arm64, amd64)  # 1.2.4's signatures, of the arm64 manifest

        for case, tamper, refused in (
                ("a signature changed by one byte", changed_by_one_byte, "amd64"),
                ("another digest's signatures in its place", moved, "amd64"),
                ("one platform's signatures removed", lambda: shutil.rmtree(arm64), "arm64")):
            kept = tempfile.mkdtemp(dir=work_dir("kept-signatures"))
            shutil.copytree(os.path.dirname(amd64), kept, dirs_exist_ok=True)
            try:
                tamper()
                for architecture in PULLED_PLATFORMS:
                    with self.subTest(tampered=case, platform=architecture):
                        pulled = trusting.pull(reference, architecture)
                        if architecture == refused:
                            self.assertNotEqual(pulled.returncode, 0)
                            self.assertRegex(pulled.stderr.decode(errors="replace"),
                                             r"(?i)signature")
                        else:
                            self.assertEqual(pulled.returncode, 0, pulled.stderr)
            finally:
                shutil.rmtree(os.path.dirname(amd64))
                shutil.copytree(kept, os.path.dirname(amd64))

    def assert_pushed_by_others_refused(self, trusting, accepting, image, destination):
        """Another image under a tag: signed for another tag, unsigned, or
        signed by another key, refused by the trusting machine; the
        machine that takes anything pulls it (the test sees the fault)."""
        archive = "oci-archive:" + image_archive(VERSIONS[0])
        signer_home = self.enterContext(gnupg_home())
        gpg(signer_home, "--import", other_key("image"))
        other_fingerprint, = key_holders.secret_keys(signer_home)

        def signed_by_another_key(reference):
            raw = trusting.run(["skopeo", "inspect", "--raw", "docker://" + reference]).stdout
            manifest = os.path.join(work_dir("other-image-signer"), "manifest.json")
            with open(manifest, "wb") as written:
                written.write(raw)
            digest = "sha256:" + hashlib.sha256(raw).hexdigest()
            folder = signatures_folder(destination, digest)
            os.makedirs(folder, exist_ok=True)
            signature = os.path.join(folder, "signature-%d" % (len(os.listdir(folder)) + 1))
            made = run(["skopeo", "standalone-sign", "--output", signature, manifest, reference,
                        other_fingerprint], env={**os.environ, "GNUPGHOME": signer_home})
            self.assertEqual(made.returncode, 0, made.stderr)

        for case, tag, how, sign in (
                ("1.2.3 signed, not for this tag", "another-tag",
                 ["--all", "--preserve-digests"], None),
                ("unsigned", VERSIONS[1], ["--format", "v2s2"], None),
                ("signed by another key", VERSIONS[1], ["--format", "v2s2"],
                 signed_by_another_key)):
            reference = "%s:%s" % (image, tag)
            with self.subTest(pushed_by_others=case):
                pushed = accepting.run(["skopeo", "copy", "--quiet", *how, archive,
                                        "docker://" + reference])
                self.assertEqual(pushed.returncode, 0, pushed.stderr)
                if sign:
                    sign(reference)
                pulled = trusting.pull(reference)
                self.assertNotEqual(pulled.returncode, 0, case)
                self.assertRegex(pulled.stderr.decode(errors="replace"), r"(?i)signature")
                taken = accepting.pull(reference)
                self.assertEqual(taken.returncode, 0, taken.stderr)

    def pull_and_run(self, trusting, reference):
        """The image for other processors, as podman pulled it: the agent
        taken out of each runs under its emulator."""
        for name in ("linux-arm64", "linux-s390x"):
            row = targets.by_name(name)
            with self.subTest(ran=row.oci):
                pulled = trusting.pull(reference, row.oci)
                self.assertEqual(pulled.returncode, 0, pulled.stderr)
                created = trusting.run([*trusting.podman, "create", "--platform",
                                        "linux/" + row.oci, reference])
                self.assertEqual(created.returncode, 0, created.stderr)
                container = created.stdout.decode().strip()
                agent = os.path.join(work_dir("pulled-" + name), "quorvane-agent")
                copied = trusting.run([*trusting.podman, "cp",
                                       container + ":/usr/bin/quorvane-agent", agent])
                self.assertEqual(copied.returncode, 0, copied.stderr)
                result = run([*runner(name), agent])
                self.assertEqual(result.stdout, b"Quorvane Agent %s\n" % VERSIONS[1].encode())
                trusting.run([*trusting.podman, "rm", container])


def release_digest(release, hash_name, name):
    """The digest by `hash_name` (SHA256, SHA512) that the apt Release (or
    InRelease) `release` gives the index `name`."""
    with open(release, encoding="utf-8") as text:
        section = text.read().split("\n%s:\n" % hash_name, 1)[1]
    for line in section.splitlines():
        if not line.startswith(" "):
            break
        digest, _, listed = line.split()
        if listed == name:
            return digest
    raise AssertionError("%s lists no %s by %s" % (release, name, hash_name))


def image_archive(version):
    return os.path.join(released_dist(version), "quorvane-agent-%s-oci.tar" % version)


def signatures_folder(destination, digest):
    """The lookaside folder of `digest`'s signatures in the served tree."""
    return os.path.join(destination, "image-signatures",
                        "quorvane/agent@" + digest.replace(":", "="))


def plain_tree(published, folder):
    """A copy of the published tree as a plain publisher would have made it:
    no indexes by hash, nor the Release field that asks for them (signed
    anew), nor the yum metadata of earlier generations."""
    shutil.copytree(published, folder)
    for channel in CHANNELS:
        suite = os.path.join(folder, "apt", "dists", channel)
        for base, folders, _ in os.walk(suite):
            if "by-hash" in folders:
                shutil.rmtree(os.path.join(base, "by-hash"))
                folders.remove("by-hash")
        release = os.path.join(suite, "Release")
        with open(release, encoding="utf-8") as text:
            plain = text.read().replace("Acquire-By-Hash: yes\n", "")
        with open(release, "w", encoding="utf-8") as text:
            text.write(plain)
        for name in ("InRelease", "Release.gpg"):
            os.remove(os.path.join(suite, name))
        openpgp_sign(release_key(), "--clearsign", "--output",
                     os.path.join(suite, "InRelease"), release)
        openpgp_sign(release_key(), "--detach-sign", "--armor", "--output", release + ".gpg",
                     release)
        repodata = os.path.join(folder, "yum", channel, "repodata")
        with open(os.path.join(repodata, "repomd.xml"), encoding="utf-8") as repomd:
            named = set(re.findall(r'href="repodata/([^"]+)"', repomd.read()))
        for name in os.listdir(repodata):
            if name not in named | {"repomd.xml", "repomd.xml.asc"}:
                os.remove(os.path.join(repodata, name))
        asc = os.path.join(repodata, "repomd.xml.asc")
        os.remove(asc)
        openpgp_sign(release_key(), "--detach-sign", "--armor", "--output", asc,
                     os.path.join(repodata, "repomd.xml"))


class UpdatingClients(Publishing):
    """Clients that update while the indexes change under them: during a
    publish, slowed down so that every client updates between each of its
    steps, every update succeeds; during a plain copy in name order, some
    fail; after a publish killed at any step, every client works on the
    old release, and publishing again completes it. Two groups, side by
    side."""

    def loops(self, destination, channel):
        """Machines subscribed to `channel` (apt and dnf), and their update
        loops."""
        machines = [AptClient("updating-apt-" + destination).subscribe(
                        self.url(destination), channel),
                    YumClient("updating-yum-" + destination).subscribe(
                        self.url(destination), channel)]
        return machines, [UpdateLoop(machine) for machine in machines]

    @staticmethod
    def unexpected(loop, started, last_step):
        """The failed runs of `loop` since `started`, but one of dnf's that
        overlapped the last step and found repomd.xml and its signature of
        different generations: dnf reads them as two files, and no server
        can make a pair of files change at one instant."""
        failed = []
        for start, end, status, said in loop.runs:
            if start <= started or (status == 0 and not re.search(r"(?m)^(W|E):", said)):
                continue
            if loop.client.KIND_NAME == "yum" and start < last_step[1] and \
                    end > last_step[0] and re.search(r"GPG signature", said):
                continue
            failed.append(said)
        return failed


class PublishingWhileUpdating(UpdatingClients, unittest.TestCase):
    """During a publish, and the upload's progress as it goes."""

    def test_updates_during_a_publish(self):
        site = self.published_site("during")
        machines, loops = self.loops("during", "prerelease")
        pause = work_dir("publish-pauses")
        path = rsync_wrapper(work_dir("rsync-wrapper")) + ":" + os.environ["PATH"]
        for loop in loops:
            loop.__enter__()
        try:
            version = PRERELEASE
            started = time.monotonic()
            publishing = started_publish(self, site, version, {"PATH": path, "PAUSE_DIR": pause},
                                         "BWLIMIT=4096")
            # After each step, every client updates at least once.
            last_step = [started, None]  # when the last step ran
            for step in range(1, STEPS + 1):
                marker = os.path.join(pause, "step-%d" % step)
                publishing.wait_for(lambda: os.path.exists(marker) or publishing.ended(),
                                    "the publish's step %d" % step)
                if os.path.exists(marker):
                    moment = time.monotonic()
                    if step == STEPS:
                        last_step[1] = moment
                    for loop in loops:
                        loop.ran_after(moment)
                    if step == STEPS - 1:
                        last_step[0] = time.monotonic()
                    open(os.path.join(pause, "go-%d" % step), "w").close()
            done = publishing.finished()
            self.assertEqual(done.returncode, 0, publishing)
            # Its standard error, a log here, says how far the upload is: a
            # line as each step begins, and while it waits between them.
            self.assert_upload_said(done.stderr.decode(errors="replace").splitlines(), STEPS + 1)
            for loop in loops:
                loop.ran_after(time.monotonic())
                with self.subTest(version=version, client=loop.client.KIND_NAME):
                    self.assertEqual(self.unexpected(loop, started, last_step), [])
                    self.assertGreaterEqual(len([run for run in loop.runs
                                                 if run[0] > started]), STEPS)
        finally:
            for loop in loops:
                loop.__exit__()
        for machine in machines:
            machine.upgrade_all()
            self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % PRERELEASE)

    def assert_upload_said(self, lines, at_least):
        """The upload's lines among `lines`: at least `at_least`, files and
        bytes only ever more, the last every file, done."""
        said = [re.match(r"make publish: \[[0-9]+/[0-9]+\] upload: ([0-9]+) of ([0-9]+) "
                         r"files, ([0-9.]+) ([kMG]B|bytes) of ([0-9.]+ (?:[kMG]B|bytes))(, done)?"
                         r"(?:\x1b\[K)?$", line) for line in lines if "] upload: " in line]
        self.assertNotIn(None, said, lines)
        self.assertGreaterEqual(len(said), at_least, lines)
        files = [int(line.group(1)) for line in said]
        self.assertEqual(files, sorted(files), lines)
        self.assertEqual((said[-1].group(1), said[-1].group(6)), (said[-1].group(2), ", done"))
        self.assertEqual("%s %s" % said[-1].group(3, 4), said[-1].group(5))

    def test_a_slowed_upload_on_a_terminal(self):
        """BWLIMIT= slows the upload: on a terminal, its line is drawn again
        as it goes, and nothing else is said but the stages."""
        site = self.published_site("slowed")
        controller, terminal = pty.openpty()
        publishing = subprocess.Popen(
            ["make", "--no-print-directory", "publish", "RELEASE=" + released_dist(VERSIONS[1]),
             "DESTINATION=" + site, "OPENPGP_KEY=" + release_key(), "BWLIMIT=2000"],
            cwd=CONFIG["source_dir"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=terminal, env={k: v for k, v in os.environ.items()
                                  if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")})
        os.close(terminal)
        shown = b""
        try:
            while True:
                try:
                    piece = os.read(controller, 65536)
                except OSError:  # EIO: no process has the terminal open any more
                    break
                if not piece:
                    break
                shown += piece
        finally:
            os.close(controller)
        out, _ = publishing.communicate(timeout=300)
        self.assertEqual(publishing.returncode, 0, (out + shown).decode(errors="replace"))
        lines = re.split(r"[\r\n]+", shown.decode(errors="replace").strip())
        self.assertEqual(said_besides_progress("\n".join(lines).encode()), [], lines)
        # More lines than the steps: the same line, drawn again as it goes.
        self.assert_upload_said(lines, STEPS + 2)
        self.assertIn(b"\rmake publish: [", shown)


class CopiedOrKilledWhileUpdating(UpdatingClients, unittest.TestCase):
    """During a plain copy, and after a publish killed."""

    def test_a_plain_copy_fails_them(self):
        """The fault the order guards against: the next release's tree
        copied over the last one's in name order, each file whole, as a
        plain upload does."""
        first, second = self.published_site("plain-first"), self.site("plain-second")
        shutil.rmtree(second)
        shutil.copytree(first, second)
        self.assert_ok(publish(second, VERSIONS[1]))
        site = os.path.join(CONFIG["work_dir"], "site", "plain")
        shutil.rmtree(site, ignore_errors=True)
        plain_tree(first, site)
        newer = os.path.join(work_dir("plain-newer"), "tree")
        plain_tree(second, newer)
        machines, loops = self.loops("plain", "stable")
        for loop in loops:
            loop.__enter__()
        try:
            started = time.monotonic()
            for path in sorted(os.path.relpath(os.path.join(base, name), newer)
                               for base, _, names in os.walk(newer) for name in names):
                target = os.path.join(site, path)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(os.path.join(newer, path), target + ".part")
                os.replace(target + ".part", target)
                if os.path.basename(path) in ("InRelease", "repomd.xml"):
                    # Every client updates at least once in this state.
                    moment = time.monotonic()
                    for loop in loops:
                        loop.ran_after(moment)
        finally:
            for loop in loops:
                loop.__exit__()
        for loop in loops:
            with self.subTest(client=loop.client.KIND_NAME):
                self.assertNotEqual(loop.failures(started), [],
                                    [said for start, _, _, said in loop.runs if start > started])

    def test_killed_and_run_again(self):
        """Killed after the packages, after the indexes by hash and plain,
        and before InRelease and repomd.xml: clients work on the old
        release each time; the publish run again completes it."""
        site = self.published_site("killed")
        machines = [AptClient("killed-apt").subscribe(self.url("killed"), "prerelease"),
                    YumClient("killed-yum").subscribe(self.url("killed"), "prerelease")]
        path = rsync_wrapper(work_dir("rsync-killer")) + ":" + os.environ["PATH"]
        left = set()
        for step in (2, 4, 5):
            with self.subTest(killed_before_step=step):
                before = set(work_folder.left_behind())
                killed = publish(site, PRERELEASE, environment={"PATH": path,
                                                                "KILL_AT": str(step)})
                self.assertNotEqual(killed.returncode, 0)
                # Its folder stays, with the imported key: a killed program
                # cleans up nothing.
                left |= set(work_folder.left_behind()) - before
                for machine in machines:
                    machine.upgrade_all()
                    self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % VERSIONS[0])
        self.assertTrue(left)
        self.assert_ok(publish(site, PRERELEASE))
        for machine in machines:
            machine.upgrade_all()
            self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % PRERELEASE)
        with self.subTest(left="by the killed publishes"):
            # The next program removed their folders, and stopped their agents.
            for folder in left:
                self.assertFalse(os.path.exists(folder), folder)
            self.assertEqual([command for command in running_commands()
                              if any(folder.encode() in command for folder in left)], [])


class PublishRefusals(Publishing, unittest.TestCase):
    """What make publish refuses, before a byte is uploaded: one line, and
    the destination as it was; DROP=."""

    def test_refused(self):
        site = self.published_site("refusals")
        other = other_key("publish")
        stable = os.path.join(site, "apt", "dists", "stable")

        def resign_in_release(key):
            os.remove(os.path.join(stable, "InRelease"))
            openpgp_sign(key, "--clearsign", "--output", os.path.join(stable, "InRelease"),
                         os.path.join(stable, "Release"))

        def held_lock():
            descriptor = os.open(site, os.O_RDONLY)
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            return lambda: os.close(descriptor)

        def damaged_by_hash(hash_name):
            """A changed byte in the amd64 Packages.gz of the stable channel's
            InRelease, in its copy by `hash_name` alone; that path."""
            path = os.path.join(stable, "main", "binary-amd64", "by-hash", hash_name,
                                release_digest(os.path.join(stable, "InRelease"), hash_name,
                                               "main/binary-amd64/Packages.gz"))
            change_byte(path, 20)
            return os.path.relpath(path, site)

        faults = {
            # name: (what changes the served tree, or returns its undoing; the
            #        key to publish with; what the line says)
            "a release signed by another key": (None, "other", "other keys than OPENPGP_KEY"),
            "a served index changed": (lambda: change_index(stable), None,
                "served: apt/dists/stable/main/binary-amd64/by-hash/SHA256/"),
            **{"a served index by %s changed, alone" % hash_name: (
                lambda hash_name=hash_name: damaged_by_hash(hash_name), None,
                "served: apt/dists/stable/main/binary-amd64/by-hash/%s/" % hash_name)
               for hash_name in ("SHA256", "SHA512")},
            "a served InRelease signed by another key": (
                lambda: resign_in_release(other), None,
                "served: apt/dists/stable/InRelease is not signed by the release's key"),
            # Same size, other bytes: found by the checksums computed there.
            "a served .rpm changed": (lambda: change_byte(os.path.join(
                site, "yum", "stable", "packages", "quorvane-agent-1.2.3-1.x86_64.rpm"), 3000),
                None, "is not the file"),
            "a served .deb changed": (lambda: change_byte(os.path.join(
                site, "apt", "pool", "main", "q", "quorvane-agent",
                "quorvane-agent_1.2.3_arm64.deb"), 2000), None,
                "served: apt/pool/main/q/quorvane-agent/quorvane-agent_1.2.3_arm64.deb is not "
                "the file"),
            "a served .deb removed": (lambda: os.remove(os.path.join(
                site, "apt", "pool", "main", "q", "quorvane-agent",
                "quorvane-agent_1.2.3_s390x.deb")), None,
                "quorvane-agent_1.2.3_s390x.deb is not the file apt/dists/stable/main/"
                "binary-s390x/Packages lists (not at the destination)"),
            "another publish running": (held_lock, None, "another publish to"),
        }
        for fault, (change, key, reason) in faults.items():
            with self.subTest(fault=fault), restored_after(site, "refusals-pristine"):
                undo = change() if change else None
                try:
                    before = snapshot(site)
                    refused = publish(site, VERSIONS[1], key=other if key else None)
                finally:
                    if callable(undo):
                        undo()
                assert_refused(self, refused, reason)
                self.assertEqual(snapshot(site), before)
        with self.subTest(fault="no such folder"):
            assert_refused(self, publish(site + "-not-there", VERSIONS[1]), "is not a folder")
        with self.subTest(fault="a release whose key was revoked since it signed"):
            # Its keyring files now carry the revocation, as SHA256SUMS says.
            revoked = work_dir("release-of-a-revoked-key")
            shutil.copytree(released_dist(VERSIONS[1]), revoked, dirs_exist_ok=True)
            revoked_keyring(release_key(), os.path.join(revoked, "quorvane-archive-keyring.gpg"),
                            os.path.join(revoked, "quorvane-archive-keyring.asc"))
            with open(os.path.join(revoked, "SHA256SUMS"), encoding="utf-8") as listed:
                lines = listed.read().splitlines()
            with open(os.path.join(revoked, "SHA256SUMS"), "w", encoding="utf-8") as written:
                for line in lines:
                    name = line.split("  ", 1)[1]
                    if name.startswith("quorvane-archive-keyring."):
                        with open(os.path.join(revoked, name), "rb") as keyring:
                            line = hashlib.sha256(keyring.read()).hexdigest() + "  " + name
                    written.write(line + "\n")
            before = snapshot(site)
            assert_refused(self, publish(site, VERSIONS[1], release=revoked),
                           "InRelease is not signed by the release's key: it is signed by a "
                           "revoked key, ")
            self.assertEqual(snapshot(site), before)
        # The allowed_signers line comes from SHA256SUMS.sig's key: a
        # signature that is none, or not of this SHA256SUMS, gives none.
        other_ssh = os.path.join(work_dir("another-ssh-key"), "key")
        if not os.path.exists(other_ssh):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other_ssh],
                           check=True, stdin=subprocess.DEVNULL)
        for fault, signature, reason in (
                ("no OpenSSH signature", b"-----BEGIN SSH SIGNATURE-----\nbm90IGEga2V5\n"
                 b"-----END SSH SIGNATURE-----\n", "SHA256SUMS.sig is no OpenSSH signature"),
                ("another file's signature", None, "SHA256SUMS.sig does not sign its SHA256SUMS")):
            with self.subTest(fault="a release whose SHA256SUMS.sig is " + fault):
                resigned = work_dir("release-signed-otherwise")
                shutil.copytree(released_dist(VERSIONS[1]), resigned, dirs_exist_ok=True)
                if signature is None:
                    signed = os.path.join(work_dir("another-signed-file"), "notes")
                    with open(signed, "w", encoding="ascii") as notes:
                        notes.write("not SHA256SUMS\n")
                    if os.path.exists(signed + ".sig"):
                        os.remove(signed + ".sig")
                    subprocess.run(["ssh-keygen", "-q", "-Y", "sign", "-f", other_ssh, "-n",
                                    "file", signed], check=True, stdin=subprocess.DEVNULL)
                    with open(signed + ".sig", "rb") as made:
                        signature = made.read()
                with open(os.path.join(resigned, "SHA256SUMS.sig"), "wb") as written:
                    written.write(signature)
                before = snapshot(site)
                assert_refused(self, publish(site, VERSIONS[1], release=resigned), reason)
                self.assertEqual(snapshot(site), before)

    def test_a_channel_never_shrinks(self):
        """The check before upload, given a merge that lost a package (as
        none but DROP= does): refused. With DROP= the version goes, and a
        channel it would leave empty is refused."""
        site = self.published_site("shrinking")
        before = snapshot(site)
        assert_refused(self, publish(site, PRERELEASE, "DROP=" + VERSIONS[0]),
                       "lists no package")  # the stable channel would be empty
        self.assertEqual(snapshot(site), before)
        self.assert_ok(publish(site, PRERELEASE))
        refusal = self.stages_until_check(site, VERSIONS[1], drop=VERSIONS[0])
        self.assertRegex(refusal, r"^the apt (stable|prerelease) channel would lose pool/main/q/"
                                  r"quorvane-agent/quorvane-agent_1\.2\.3_")
        said = self.assert_ok(publish(site, VERSIONS[1], "DROP=" + PRERELEASE))
        self.assertRegex(said, r"(?m)^apt prerelease: published anew; serves 1\.2\.3, 1\.2\.4$")
        self.assertRegex(said, r"(?m)^yum prerelease: published anew; serves 1\.2\.3, 1\.2\.4$")

    def stages_until_check(self, site, version, drop):
        """make publish's stages up to its check, in this process, with what
        DROP= took out forgotten: what the check refuses with."""
        # pylint: disable=import-outside-toplevel (make publish's own modules)
        from publishing import check, given, indexes, keys, merge, release, served
        from publishing.publication import Publication
        from settings import PublishSettings
        from tool import Refused
        with tempfile.TemporaryDirectory() as work:
            publication = Publication(PublishSettings({
                b"QUORVANE_RELEASE": os.fsencode(released_dist(version)),
                b"QUORVANE_DESTINATION": os.fsencode(site),
                b"QUORVANE_OPENPGP_KEY": os.fsencode(release_key()),
                b"QUORVANE_DROP": drop.encode()}), work)
            publication.log = os.path.join(work, "publish.log")
            try:
                for stage in (given.run, release.run, keys.run, served.run, merge.run,
                              indexes.run):
                    stage(publication)
                publication.dropped = {kind: set() for kind in publication.dropped}
                check.run(publication)
            except Refused as refusal:
                return str(refusal)
            finally:
                publication.signer.close()
        return None


class PublishOverSsh(Publishing, unittest.TestCase):
    """The same tree over ssh."""

    def test_over_ssh(self):
        """DESTINATION=host:path: what is served there read back with the
        release's keyring, both versions in both channels, and a machine
        installs from it; host:~/path and host:path reach it below the
        home."""
        # pylint: disable=import-outside-toplevel (make publish's own modules)
        from repository_reader import read_apt, read_yum
        there = self.site("over-ssh")
        received = rsync_recorder(work_dir("rsync-recorder"))
        with SshServer(work_dir("sshd")) as sshd:
            for version in VERSIONS:
                said = self.assert_ok(publish("127.0.0.1:" + there, version, environment={
                    "RSYNC_RSH": sshd.rsync_rsh,
                    "PATH": os.path.dirname(received) + os.pathsep + os.environ["PATH"]}))
            self.assertRegex(said, r"(?m)^yum stable: published anew; serves 1\.2\.3, 1\.2\.4$")
            # The same folder as a path below the home there, as rsync takes it.
            below = os.path.relpath(there, pwd.getpwuid(os.getuid()).pw_dir)
            for destination in ("127.0.0.1:~/" + below, "127.0.0.1:" + below):
                with self.subTest(destination=destination):
                    said = self.assert_ok(publish(destination, VERSIONS[1],
                                                  environment={"RSYNC_RSH": sshd.rsync_rsh}))
                    self.assertRegex(said, r"(?m)^yum stable: unchanged; serves 1\.2\.3, "
                                           r"1\.2\.4$")
        with self.subTest(read="no package of an earlier release"):
            with open(received, encoding="utf-8") as record:
                names = [line.split()[-1] for line in record if " recv " in line]
            self.assertIn("apt/dists/stable/InRelease", names)  # the record sees what comes
            self.assertEqual([name for name in names if name.endswith((".deb", ".rpm"))], [])
        keyring = os.path.join(released_dist(VERSIONS[1]), "quorvane-archive-keyring.gpg")
        for channel in CHANNELS:
            with self.subTest(channel=channel):
                for found in (read_apt(there, "served", channel, keyring, work_dir("read-back")),
                              read_yum(there, "served", channel, keyring)):
                    self.assertEqual({version for name, version in found.versions.values()
                                      if name == "quorvane-agent"}, set(VERSIONS))
        machine = AptClient("ssh-published").subscribe(self.url("over-ssh"), "stable")
        self.assertEqual(machine.banner(), "Quorvane Agent %s\n" % VERSIONS[1])


def running_commands():
    """The command line of every process there is."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as read:
                found.append(read.read().replace(b"\0", b" "))
        except OSError:
            continue
    return found


def started_publish(test, destination, version, environment, *arguments):
    """make publish of `version` to `destination`, started and left
    running, in a session of its own (releasing.Make): ended with all it
    started as `test` ends, whether it passed or failed, so that the next
    test finds no publish still at work, stopped or paused."""
    publishing = Make(CONFIG["source_dir"], "publish", "RELEASE=" + released_dist(version),
                      "DESTINATION=" + destination, "OPENPGP_KEY=" + release_key(), *arguments,
                      environment=environment)
    test.addCleanup(publishing.end)
    return publishing


def paused_at(pause, step, publishing):
    """Waits until the running `publishing` is paused after `step`."""
    marker = os.path.join(pause, "step-" + step)
    publishing.wait_for(lambda: os.path.exists(marker), "the publish's step %s" % step)


def end_lock_holder(folder):
    """Ends the processes that hold the publish's lock on `folder` (and
    what they run), as a dropped connection ends them."""
    holders = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as read:
                command = read.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if re.search(r"flock -n -E [0-9]+ '?%s'? " % re.escape(folder), command):
            holders.append(pid)
    assert holders, "no process holds the lock on %s" % folder
    for pid in holders:
        run(["pkill", "-KILL", "-P", pid])
        run(["kill", "-KILL", pid])


def served_versions(site, channel):
    """The agent's versions the apt and yum channel `channel` of `site`
    serve, read with the release's keyring."""
    # pylint: disable=import-outside-toplevel (make publish's own modules)
    from repository_reader import read_apt, read_yum
    keyring = os.path.join(released_dist(VERSIONS[1]), "quorvane-archive-keyring.gpg")
    return [{version for name, version in found.versions.values() if name == "quorvane-agent"}
            for found in (read_apt(site, "served", channel, keyring,
                                   tempfile.mkdtemp(dir=work_dir("read-served"))),
                          read_yum(site, "served", channel, keyring))]


class PublishKeepsWhatIsServed(Publishing, unittest.TestCase):
    """A publish removes only what publishes wrote and nothing kept names
    any more; a destination that does not look as a publish left it is
    refused, not rewritten."""

    def test_only_what_publishes_wrote_is_removed(self):
        """An administrator's files beside the channels stay, through
        publishes that change every channel, one that changes none, and a
        DROP= run twice; what rsync left of an upload cut short goes; each
        index keeps three generations."""
        site = self.published_site("owned")
        administrators = {
            "yum/quorvane.repo": b"[quorvane]\nbaseurl=https://example.com/yum/stable\n",
            "apt/README.txt": b"Quorvane's apt repository\n",
            "yum/stable/RPM-GPG-KEY-quorvane": b"a key an administrator keeps here\n",
            "apt/conf/distributions": b"Codename: stable\n",
            "releases/index.html": b"<html></html>\n",
        }
        leftovers = ("apt/pool/main/q/quorvane-agent/.~tmp~/quorvane-agent_1.2.4_amd64.deb",
                     "yum/stable/packages/.quorvane-agent-1.2.4-1.x86_64.rpm.Ab12Cd",
                     "apt/dists/stable/.InRelease.x1Y2z3")
        for path, data in [*administrators.items(), *((path, b"cut short") for path in leftovers)]:
            os.makedirs(os.path.dirname(os.path.join(site, path)), exist_ok=True)
            with open(os.path.join(site, path), "wb") as written:
                written.write(data)
        rc_packages = {path for path in snapshot(site) if "1.2.4~rc.1" in path}
        for arguments in ((PRERELEASE,), (VERSIONS[1],), (VERSIONS[1],),
                          (VERSIONS[1], "DROP=" + PRERELEASE),
                          (VERSIONS[1], "DROP=" + PRERELEASE)):
            with self.subTest(published=arguments):
                before = snapshot(site)
                said = self.assert_ok(publish(site, *arguments))
                after = snapshot(site)
                gone = sorted(set(before) - set(after))
                for path in gone:
                    self.assertRegex(path, r"^(apt/dists/[a-z]+/main/binary-[a-z0-9]+/by-hash/"
                                           r"(SHA256/[0-9a-f]{64}|SHA512/[0-9a-f]{128})|"
                                           r"yum/[a-z]+/repodata/[0-9a-f]{64}"
                                           r"-[a-z]+\.xml\.gz|.*/\..*)$")
                if gone:
                    self.assertRegex(said, r"(?m)^removed %d files that no kept index names any "
                                           r"more" % len(gone))
                for path, data in administrators.items():
                    with open(os.path.join(site, path), "rb") as kept:
                        self.assertEqual(kept.read(), data, path)
                if arguments[-1].startswith("DROP="):
                    self.assertEqual(served_versions(site, "prerelease"), [set(VERSIONS)] * 2)
                    # Clients that read the previous InRelease still find them.
                    self.assertLessEqual(rc_packages | {p for p in before if "1.2.4~rc.1" in p},
                                         set(after))
        for path in leftovers:
            self.assertFalse(os.path.lexists(os.path.join(site, path)), path)
        self.assertRegex(said, r"(?m)^apt prerelease: unchanged; serves 1\.2\.3, 1\.2\.4$")
        self.assertRegex(said, r"(?m)^releases/1\.2\.4: unchanged$")
        generations = {}
        for path in snapshot(site):
            kind = re.fullmatch(r"(.*/by-hash/SHA(?:256|512))/.*|(yum/.*/repodata)/[0-9a-f]{64}"
                                r"-(.*)", path)
            if kind:
                generations.setdefault(kind.groups(), []).append(path)
        self.assertTrue(generations)
        for kind, paths in sorted(generations.items(), key=str):
            with self.subTest(generations_of=kind):
                # By hash: a Packages and a Packages.gz a generation.
                self.assertLessEqual(len(paths), 6 if kind[0] else 3, paths)
        # Each hash apt fetches by keeps the same generations.
        for kind, paths in generations.items():
            if kind[0] and kind[0].endswith("SHA512"):
                self.assertEqual(len(paths), len(generations[(kind[0][:-3] + "256", None,
                                                              None)]), kind)

    def test_a_destination_not_as_left_is_refused(self):
        """Refused in one line, the destination as it was: packages that no
        served index names, a symbolic link where the publish writes, a
        download of the release there with other bytes, DROP= of a version
        that is not served or is no text, a damaged earlier generation."""
        site = self.published_site("not-as-left")
        self.assert_ok(publish(site, VERSIONS[1]))
        dists = os.path.join(site, "apt", "dists")
        elsewhere = os.path.join(work_dir("dists-elsewhere"), "dists")
        zip_file = os.path.join(site, "releases", VERSIONS[1],
                                "quorvane-agent-%s-windows-x86_64.zip" % VERSIONS[1])

        def moved_away():
            shutil.move(dists, elsewhere)
            return lambda: shutil.move(elsewhere, dists)

        def made_a_link():
            undo = moved_away()
            os.symlink(elsewhere, dists)
            return lambda: (os.remove(dists), undo())

        def earlier_generation(pattern, top):
            """The path of a file of an earlier generation, one that the
            channel's InRelease or repomd.xml does not name."""
            with open(os.path.join(site, top), encoding="utf-8") as named:
                text = named.read()
            found = sorted(path for path in snapshot(site) if re.fullmatch(pattern, path)
                           and os.path.basename(path)[:64] not in text)
            self.assertTrue(found, pattern)
            return os.path.join(site, found[0])

        def truncated(path):
            with open(path, "r+b") as changed:
                changed.truncate(os.path.getsize(path) // 2)

        faults = {
            # name: (what changes the served tree, or returns its undoing;
            #        what the publish of 1.2.4 is also given; what the line says)
            "no apt/dists": (moved_away, (), "quorvane-agent_1.2.3_amd64.deb"),
            "apt/dists a symbolic link": (made_a_link, (), "apt/dists is a symbolic link"),
            "a download with other bytes, same size": (
                lambda: change_byte(zip_file, 100), (),
                "releases/1.2.4/quorvane-agent-1.2.4-windows-x86_64.zip is published already, "
                "with other bytes"),
            "a download with other bytes, other size": (
                lambda: truncated(zip_file), (),
                "releases/1.2.4/quorvane-agent-1.2.4-windows-x86_64.zip is published already"),
            "a damaged earlier apt generation": (lambda: truncated(earlier_generation(
                r"apt/dists/prerelease/main/binary-amd64/by-hash/SHA256/.*",
                "apt/dists/prerelease/InRelease")), (), "is damaged"),
            "a damaged earlier yum generation": (lambda: truncated(earlier_generation(
                r"yum/prerelease/repodata/.*-primary\.xml\.gz",
                "yum/prerelease/repodata/repomd.xml")), (), "is damaged"),
            "DROP= of 1.2 where 1.2.3 is served": (None, ("DROP=1.2",),
                                                   "DROP=1.2: no channel serves 1.2 (served: "
                                                   "1.2.3, 1.2.4)"),
            "DROP= of a candidate never published": (None, ("DROP=1.2.4-rc.9",),
                                                     "no channel serves 1.2.4-rc.9"),
            "DROP= of no version": (None, ("DROP=1.2.3;x",), "no channel serves 1.2.3;x"),
            "DROP= not UTF-8": (None, (os.fsdecode(b"DROP=1.2.3\xff"),), "DROP= is not UTF-8"),
        }
        for fault, (change, arguments, reason) in faults.items():
            with self.subTest(fault=fault), restored_after(site, "not-as-left-pristine"):
                undo = change() if change else None
                before = snapshot(site), snapshot(elsewhere), os.path.islink(dists)
                refused = publish(site, VERSIONS[1], *arguments)
                self.assertEqual((snapshot(site), snapshot(elsewhere), os.path.islink(dists)),
                                 before)
                assert_refused(self, refused, reason)
                if callable(undo):
                    undo()


class PublishLostLock(Publishing, unittest.TestCase):
    """A publish that lost its lock, or whose served indexes another
    publish changed meanwhile, stops."""

    def test_a_lost_lock(self):
        """Over ssh: the connection that holds the lock drops while the
        publish reads what is served, and another publish runs: the first
        stops before it uploads anything, and the second's release stays
        served. Locally: the holder ended during the upload stops it at the
        next step; the served InRelease changed by another hand during the
        upload stops it before the files that sign or name the rest."""
        there = self.published_site("lost-lock")
        path = rsync_wrapper(work_dir("lost-lock-rsync")) + os.pathsep + os.environ["PATH"]
        with SshServer(work_dir("lost-lock-sshd")) as sshd:
            destination = "127.0.0.1:" + there

            def another_publish():
                end_lock_holder(there)
                said = self.assert_ok(publish(destination, VERSIONS[1],
                                              environment={"RSYNC_RSH": sshd.rsync_rsh}))
                self.assertRegex(said, r"(?m)^apt stable: published anew; serves 1\.2\.3, "
                                       r"1\.2\.4$")

            stopped = self.paused_publish(destination, "read", another_publish,
                                          {"RSYNC_RSH": sshd.rsync_rsh, "PATH": path})
            assert_refused(self, stopped, "the lock on %s was lost" % destination)
        for channel in CHANNELS:
            with self.subTest(served=channel):
                self.assertEqual(served_versions(there, channel), [set(VERSIONS)] * 2)
        with self.subTest(lost="during the upload"):
            stopped = self.paused_publish(there, "1", lambda: end_lock_holder(there),
                                          {"PATH": path})
            assert_refused(self, stopped, "the lock on %s was lost" % there)
            self.assertEqual(served_versions(there, "prerelease"), [set(VERSIONS)] * 2)
        with self.subTest(changed="InRelease, by another hand, during the upload"):
            in_release = os.path.join(there, "apt", "dists", "stable", "InRelease")
            with open(in_release, "rb") as served:
                kept = served.read()

            def changed():
                with open(in_release, "ab") as written:
                    written.write(b"\n")

            stopped = self.paused_publish(there, "3", changed, {"PATH": path})
            assert_refused(self, stopped, "another publish changed %s meanwhile; run make "
                                          "publish again" % there)
            with open(in_release, "wb") as restored:
                restored.write(kept)
            self.assert_ok(publish(there, PRERELEASE))
            self.assertEqual(served_versions(there, "prerelease"),
                             [{*VERSIONS, package_version(PRERELEASE)}] * 2)

    def paused_publish(self, destination, step, meanwhile, environment):
        """make publish of the candidate to `destination`, paused after
        `step` (the rsync wrapper's) while `meanwhile()` runs; its finished
        process."""
        pause = tempfile.mkdtemp(dir=work_dir("publish-paused"))
        publishing = started_publish(self, destination, PRERELEASE, {
            **environment, "PAUSE_DIR": pause, "PAUSE_STEPS": step})
        paused_at(pause, step, publishing)
        try:
            meanwhile()
        finally:
            open(os.path.join(pause, "go-" + step), "w").close()
        return publishing.finished()


class ImageTags(Publishing, unittest.TestCase):
    """The registry's floating tags follow the highest release: a
    maintenance release published after a higher one moves only its own
    tag; a gap in a digest's signatures is filled, so that clients read
    them all."""

    def test_floating_tags_and_signatures(self):
        site = self.published_site("tags")
        with Registry(work_dir("tags-registry")) as registry:
            image = registry.address + "/quorvane/agent"
            publisher = ImageMachine("tags-publisher", registry.address, image, self.url("tags"))
            self.addCleanup(publisher.close)
            environment = publisher.tools_environment
            self.assert_ok(publish(site, VERSIONS[1], "REGISTRY=" + image,
                                   environment=environment))
            newest = PublishedChannels.digest(self, publisher, "%s:%s" % (image, VERSIONS[1]))
            said = self.assert_ok(publish(site, VERSIONS[0], "REGISTRY=" + image,
                                          environment=environment))
            for tag in ("1.2", "1", "latest"):
                with self.subTest(tag=tag):
                    self.assertEqual(PublishedChannels.digest(self, publisher, "%s:%s" % (
                        image, tag))[0], newest[0])
                    self.assertRegex(said, r"(?m)^%s:%s: unchanged \(the highest release it "
                                           r"names is 1\.2\.4\)$" % (re.escape(image), tag))
            older, _ = PublishedChannels.digest(self, publisher, "%s:%s" % (image, VERSIONS[0]))
            self.assertNotEqual(older, newest[0])
            self.assertEqual(len(os.listdir(signatures_folder(site, older))), 1)

            amd64, = (entry["digest"] for entry in newest[1]["manifests"]
                      if entry["platform"]["architecture"] == "amd64")
            os.remove(os.path.join(signatures_folder(site, amd64), "signature-1"))
            self.assert_ok(publish(site, VERSIONS[1], "REGISTRY=" + image,
                                   environment=environment))
            for digest in (newest[0], *(entry["digest"] for entry in newest[1]["manifests"])):
                with self.subTest(signatures_of=digest):
                    names = os.listdir(signatures_folder(site, digest))
                    self.assertEqual(sorted(names, key=lambda name: int(name.split("-")[1])),
                                     ["signature-%d" % n for n in range(1, len(names) + 1)])
