"""What the release tests share: a committed copy of the tree as it is now,
`make release` run in it, and what runs each target's executables here."""

import base64
import contextlib
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import targets
from agent_testing import CONFIG, work_dir

# make release's own modules, for the tests that run some of its stages.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                "tools", "release"))
import dist_names  # noqa: E402 pylint: disable=wrong-import-position

GIT = ["git", "-c", "user.name=Release Test", "-c", "user.email=release@test.invalid"]


def git(checkout, *arguments):
    subprocess.run([*GIT, *arguments], cwd=checkout, check=True,
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)


# The releases the tests cut, as CHANGELOG.md has them in the commit that
# is tagged; by version, the items each package changelog lists. Each on a
# day of its own: lintian wants the newest entry of a Debian changelog
# newer than the one before.
TEST_CHANGELOG = """# Changelog

## [Unreleased]

## [1.2.4] - 2026-12-03

### Fixed
- The fault of 1.2.3 that the tests fix in 1.2.4, described in a line long
  enough to be wrapped in both packages' changelogs (100% of it).

### Security
- Nothing to report.

## [1.2.4-rc.1] - 2026-12-02

### Fixed
- A candidate for the fix of 1.2.4.

## [1.2.3] - 2026-12-01

### Added
- The first release the tests make.
"""
CHANGELOG_ITEMS = {
    "1.2.4": ["Fixed: The fault of 1.2.3 that the tests fix in 1.2.4, described in a line long "
              "enough to be wrapped in both packages' changelogs (100% of it).",
              "Security: Nothing to report."],
    "1.2.4-rc.1": ["Fixed: A candidate for the fix of 1.2.4."],
    "1.2.3": ["Added: The first release the tests make."],
}


# The releases the groups here read, made once by the fixture group
# release.Releases (releases_test.py) in the work folder "releases": 1.2.3,
# its Windows signatures time-stamped once more, then the candidate and the
# release of 1.2.4, both tags on the next commit.
VERSIONS = ("1.2.3", "1.2.4")
PRERELEASE = "1.2.4-rc.1"
RELEASED = (VERSIONS[0], PRERELEASE, VERSIONS[1])  # in the order they are cut
TIME_STAMPED = VERSIONS[0] + "-time-stamped"
# 1.2.3 again, signed with the same keys where release managers keep them:
# the Authenticode key on a PKCS#11 token, the OpenPGP key in gpg-agent,
# the SSH key in ssh-agent; no secret key file anywhere.
HELD_KEYS = VERSIONS[0] + "-held-keys"
HELD_PASSPHRASE = "a passphrase that gpg-agent holds"
TOKEN_PIN = "462109"


def releases_folder(*names):
    """The fixture's folder, or a path in it. Written once, read only after."""
    return os.path.join(CONFIG["work_dir"], "releases", *names)


def released_dist(version):
    """dist/ of the release of `version` (or TIME_STAMPED)."""
    return releases_folder(version)


def release_said(version):
    """What make release printed on its standard output for `version`."""
    with open(releases_folder(version + ".stdout"), "rb") as said:
        return said.read()


def release_checkout():
    """The git checkout the releases were cut in, their tags in it."""
    return releases_folder("checkout")


def held_keys_checkout():
    """The clone of release_checkout() that HELD_KEYS was released in, at
    1.2.3's tag (release.HeldKeysRelease)."""
    return releases_folder(HELD_KEYS + "-checkout")


def release_keys():
    """The folder of the keys the releases are signed with (throwaway_keys)."""
    return releases_folder("keys")


def release_key():
    """The OpenPGP secret key the releases are signed with (its public
    keyring is this with .gpg added)."""
    return os.path.join(release_keys(), "openpgp.asc")


def signing_arguments(keys):
    """make release's arguments that sign with every key of the folder
    `keys` (throwaway_keys)."""
    def key(name):
        return os.path.join(keys, name)
    return ["SIGNING_KEY=" + key("release_key"), "AUTHENTICODE_PKCS12=" + key("signer.p12"),
            "AUTHENTICODE_PASSWORD_FILE=" + key("password"), "OPENPGP_KEY=" + key("openpgp.asc")]


# Another folder, time zone, locale and umask than the fixture's: what a
# release made there must not show.
ELSEWHERE = {"environment": {"TZ": "XST-13", "LC_ALL": "C", "LANG": "C"}, "umask": 0o077}


def package_version(version):
    """`version` as the .deb and .rpm spell it: a pre-release part after "~",
    which ranks below the release."""
    return version.replace("-", "~", 1)


def checkout(name):
    """A git repository in the work folder `name`, holding the source tree's
    files as they are now, with the tests' CHANGELOG.md, committed."""
    source = CONFIG["source_dir"]
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], cwd=source, capture_output=True,
                            check=True).stdout
    path = work_dir(name)
    for relative in filter(None, listed.decode().split("\0")):
        if os.path.exists(os.path.join(source, relative)):
            os.makedirs(os.path.dirname(os.path.join(path, relative)), exist_ok=True)
            shutil.copy2(os.path.join(source, relative), os.path.join(path, relative))
    with open(os.path.join(path, "CHANGELOG.md"), "w", encoding="utf-8") as changelog:
        changelog.write(TEST_CHANGELOG)
    git(path, "init", "-q")
    git(path, "add", "-A")
    git(path, "commit", "-q", "-m", "release candidate")
    return path


def clone(repository, name):
    """A clone of `repository`, tags and all, in the work folder `name`."""
    path = work_dir(name)
    git(path, "clone", "-q", repository, ".")
    return path


# How long one make may run in a test: below CTest's time for its group
# (900 s for those that publish, 1200 s or more for those that release),
# so that one that hangs fails its own test, saying what it had done, and
# the group goes on.
MAKE_SECONDS = {"publish": 300, "refresh": 300, "status": 300, "release": 900,
                "verify-release": 900}
# What a make leaves of its group's time, at the least: for its failure to
# be told and what it started ended.
GROUP_MARGIN_SECONDS = 60


class Make:
    """make TARGET of the release programs, started in a session of its own
    and left running: what it says read as it comes, so that a test can
    wait for a line, and a wait that ends unmet (or a make that runs too
    long) fails saying what ran and what it said so far; ended, with all
    it started, by `end` (a test's cleanup) whatever state it is in."""

    def __init__(self, path, target, *arguments, environment=None, umask=None, prefix=()):
        # Not the jobserver of a make that may be running these tests.
        variables = {k: v for k, v in os.environ.items()
                     if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "VERSION")}
        variables.update(environment or {})
        self.target = target
        self.seconds = min(MAKE_SECONDS[target],
                           CONFIG.get("group_seconds", float("inf")) - GROUP_MARGIN_SECONDS)
        self.args = [*prefix, "make", "--no-print-directory", target, *arguments]
        self.out, self.err = bytearray(), bytearray()
        self.said = threading.Condition()
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            self.args, cwd=path, env=variables, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
            umask=-1 if umask is None else umask)
        self.pid = self.process.pid
        self.readers = [threading.Thread(target=self.read, args=(stream, into), daemon=True)
                        for stream, into in ((self.process.stdout, self.out),
                                             (self.process.stderr, self.err))]
        for reader in self.readers:
            reader.start()

    def read(self, stream, into):
        for chunk in iter(lambda: os.read(stream.fileno(), 65536), b""):
            with self.said:
                into += chunk
                self.said.notify_all()
        stream.close()

    def __str__(self):
        """The command and what it said so far: for a failure's message."""
        with self.said:
            out, err = bytes(self.out), bytes(self.err)
        command = " ".join(os.fsdecode(word) for word in self.args)
        return "%s (pid %d, %s), which said so far:\n%s\n%s" % (
            command, self.pid, "running" if self.process.poll() is None else
            "ended with status %d" % self.process.returncode,
            out.decode(errors="replace")[-3000:], err.decode(errors="replace")[-5000:])

    def ended(self):
        return self.process.poll() is not None

    def wait_for(self, reached, what):
        """Waits until `reached()` while make runs: fails when it ends
        first, or has run for longer than it may (MAKE_SECONDS)."""
        deadline = self.started + self.seconds
        while True:
            ended = self.ended()  # before the look: what it did as it ended counts
            if reached():
                return
            if ended:
                raise AssertionError("make %s ended before %s: %s" % (self.target, what, self))
            if time.monotonic() > deadline:
                raise AssertionError("waited %d s for %s: %s" % (
                    time.monotonic() - self.started, what, self))
            time.sleep(0.05)

    def wait_for_line(self, pattern):
        """Waits until a line of standard error matches `pattern`."""
        def said():
            with self.said:
                return re.search(pattern, self.err.decode(errors="replace"), re.MULTILINE)
        self.wait_for(said, "a line matching %r" % pattern)

    def finished(self):
        """Waits for make to end: its completed process. One that runs for
        longer than it may (MAKE_SECONDS) is ended, and the test fails."""
        try:
            self.process.wait(max(0.0, self.started + self.seconds - time.monotonic()))
        except subprocess.TimeoutExpired:
            message = "make %s still running after %d s: %s" % (self.target, self.seconds, self)
            self.end()
            raise AssertionError(message) from None
        for reader in self.readers:
            reader.join(10)  # a tool it left running may hold the pipes: not waited for
        with self.said:
            return subprocess.CompletedProcess(self.args, self.process.returncode,
                                               bytes(self.out), bytes(self.err))

    def members(self):
        """The processes of make's session that run still (not those that
        wait to be reaped)."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % pid, "rb") as stat:
                    fields = stat.read().rsplit(b")", 1)[1].split()
                if int(fields[3]) == self.pid and fields[0] not in (b"Z", b"X"):
                    found.append(int(pid))
            except (OSError, IndexError, ValueError):
                continue
        return found

    def end(self):
        """Kills make and every process of its session, stopped ones too
        (the tools the programs run have process groups of their own)."""
        for _ in range(20):
            left = self.members()
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.05)
        self.process.wait(30)
        for reader in self.readers:
            reader.join(10)


def make_release(path, *arguments, environment=None, umask=None, target="release", prefix=()):
    """`make release` (or `target`) in `path`, with `environment` added to
    this one's and under `umask` when they are given; `prefix`: the
    command that runs make (strace, say). Its completed process; the test
    fails when it runs longer than MAKE_SECONDS."""
    return Make(path, target, *arguments, environment=environment, umask=umask,
                prefix=prefix).finished()


def traced(record):
    """The prefix that has strace write down, in the file `record`, every
    program started below it, with its arguments and its environment."""
    return ["strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=execve", "-e", "signal=none",
            "-v", "-s", "65536", "-o", record]


# Who may hold a secret given in the environment of make release: make
# itself (the user gave it), the shell of each $(shell ...), which unsets
# it before its program, and the release program's own line, a shell that
# becomes the release program.
MAY_HOLD_SECRETS = re.compile(
    r'execve\("[^"]*/(make|python3[.0-9]*)", \["(make|[^"]*python3[.0-9]*)", '
    r'("--no-print-directory"|"tools/release/(release|publish)\.py")|'
    r'execve\("/bin/sh", \["/bin/sh", "-c", "(unset QUORVANE_AUTHENTICODE_PIN |'
    r'.* exec [^ ]*python3[.0-9]* tools/release/(release|publish)\.py")')


def secret_holders(record, secret):
    """The programs that strace's `record` shows started with `secret` in
    their environment, but those that may hold it."""
    with open(record, "rb") as lines:
        return [line.decode(errors="replace")[:300] for line in lines
                if b" execve(" in line and secret in line.split(b"], [", 1)[-1] and
                not MAY_HOLD_SECRETS.search(line.decode(errors="replace"))]


def files_of(folder):
    """Every file under `folder`, by its path there, sorted."""
    return sorted(os.path.relpath(os.path.join(base, name), folder)
                  for base, _, names in os.walk(folder) for name in names)


def in_file_name(version):
    """`version` (bytes) as the release's file names carry it: make
    release's own rule (tools/release/dist_names.py), which the release
    tools' tests hold to CMake's."""
    return dist_names.file_name_version(version)


SIGNER = "release@quorvane.example"


def throwaway_keys(folder):
    """Keys made for one test: an OpenSSH Ed25519 key for SHA256SUMS and
    its allowed-signers file; a certificate authority and a code-signing
    certificate it issued, as a PKCS#12 file with a password in a file; an
    OpenPGP key for the repositories. Returns their paths by name."""
    keys = {name: os.path.join(folder, name) for name in (
        "release_key", "allowed_signers", "ca.key", "ca.pem", "signer.key", "signer.csr",
        "signer.pem", "signer.ext", "signer.p12", "password")}

    def run(*command):
        subprocess.run(command, check=True, capture_output=True, stdin=subprocess.DEVNULL)

    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", SIGNER, "-f", keys["release_key"])
    with open(keys["release_key"] + ".pub", encoding="ascii") as public:
        key_type, key = public.read().split()[:2]
    with open(keys["allowed_signers"], "w", encoding="ascii") as allowed:
        allowed.write('%s namespaces="file" %s %s\n' % (SIGNER, key_type, key))
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
        "-subj", "/CN=Quorvane Test Authority", "-keyout", keys["ca.key"], "-out", keys["ca.pem"],
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Quorvane Test Signer",
        "-keyout", keys["signer.key"], "-out", keys["signer.csr"])
    with open(keys["signer.ext"], "w", encoding="ascii") as extensions:
        extensions.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                         "extendedKeyUsage=codeSigning\n")
    run("openssl", "x509", "-req", "-in", keys["signer.csr"], "-CA", keys["ca.pem"],
        "-CAkey", keys["ca.key"], "-CAcreateserial", "-days", "30", "-extfile", keys["signer.ext"],
        "-out", keys["signer.pem"])
    with open(keys["password"], "w", encoding="ascii") as password:
        password.write("a password made for this test")
    run("openssl", "pkcs12", "-export", "-inkey", keys["signer.key"], "-in", keys["signer.pem"],
        "-certfile", keys["ca.pem"], "-passout", "file:" + keys["password"],
        "-out", keys["signer.p12"])
    keys["openpgp.asc"] = openpgp_key(os.path.join(folder, "openpgp.asc"))
    return keys


@contextlib.contextmanager
def gnupg_home():
    """A GnuPG home of its own, gone after, its agent with it; not the
    builder's keyring."""
    with tempfile.TemporaryDirectory(prefix="gnupg-") as home:
        try:
            yield home
        finally:
            subprocess.run(["gpgconf", "--kill", "all"], env={**os.environ, "GNUPGHOME": home},
                           capture_output=True, check=False)


def gpg(home, *arguments, **kwargs):
    """gpg in the GnuPG home `home`; when it fails, what it said."""
    if "input" not in kwargs:
        kwargs["stdin"] = subprocess.DEVNULL
    done = subprocess.run(["gpg", "--batch", "--no-tty", *arguments], capture_output=True,
                          check=False, env={**os.environ, "GNUPGHOME": home}, **kwargs)
    if done.returncode != 0:
        raise AssertionError("gpg %s failed with status %d: %s" % (
            " ".join(map(str, arguments)), done.returncode, done.stderr.decode(errors="replace")))
    return done.stdout


def openpgp_key(path, user="Quorvane Test Release <%s>" % SIGNER, made_now=False,
                expires="never"):
    """Makes an Ed25519 OpenPGP secret key without a passphrase, armored, at
    `path`, and its public keyring at `path`.gpg. It dates from 2020, before
    any commit a test releases, unless it is `made_now`."""
    made_at = [] if made_now else ["--faked-system-time", "20200101T000000!"]
    with gnupg_home() as home:
        gpg(home, *made_at, "--passphrase", "", "--quick-generate-key", user, "ed25519", "sign",
            expires)
        with open(path, "wb") as secret:
            secret.write(gpg(home, "--armor", "--export-secret-keys"))
        with open(path + ".gpg", "wb") as public:
            public.write(gpg(home, "--export"))
    return path


def revoked_keyring(key_file, binary, armored=None):
    """The public keyring of the OpenPGP secret key file `key_file` with the
    key revoked, as its owner revokes it after it leaked: written to
    `binary`, and armored to `armored`."""
    with gnupg_home() as home:
        gpg(home, "--import", key_file)
        fingerprint = re.search(rb"^fpr:+([0-9A-F]{40}):", gpg(home, "--with-colons", "-K"),
                                re.MULTILINE).group(1).decode()
        gpg(home, "--command-fd", "0", "--edit-key", fingerprint,
            input=b"key 0\nrevkey\ny\n0\n\ny\nsave\n")
        with open(binary, "wb") as written:
            written.write(gpg(home, "--export"))
        if armored:
            with open(armored, "wb") as written:
                written.write(gpg(home, "--armor", "--export"))
    return binary


def key_fingerprints(path):
    """The fingerprints of the primary keys of the OpenPGP keyring at
    `path` (binary or armored), read in a GnuPG home of its own."""
    with gnupg_home() as home:
        shown = gpg(home, "--with-colons", "--show-keys", path)
    return set(re.findall(rb"^pub:.*\nfpr:+([0-9A-F]+):", shown, re.MULTILINE))


def openpgp_secrets(path):
    """What of the armored secret key at `path` must never be seen
    elsewhere: a line of its armor, and the end of the secret itself (the
    last bytes of the first packet, before its checksum)."""
    with open(path, "rb") as armored:
        lines = armored.read().split(b"\n\n", 1)[1].splitlines()
    key = base64.b64decode(b"".join(line for line in lines if line[:1] not in (b"=", b"-")))
    if key[0] & 0x40:  # a new-format packet; a key is shorter than 8384 bytes
        start, length = (2, key[1]) if key[1] < 192 else (3, ((key[1] - 192) << 8) + key[2] + 192)
    else:
        size = {0: 1, 1: 2, 2: 4}[key[0] & 3]
        start, length = 1 + size, int.from_bytes(key[1:1 + size], "big")
    end = start + length
    return [lines[1], key[end - 18:end - 2]]


def openpgp_sign(key, *arguments):
    """gpg with `arguments`, signing with the secret key in the file `key`."""
    with gnupg_home() as home:
        gpg(home, "--import", key)
        gpg(home, "--digest-algo", "SHA512", *arguments)


# The line make release, publish and verify-release say as a stage begins
# and ends, on standard error; and the one that says it removed what a
# program that was killed left (the tests kill some, and run side by side).
PROGRESS = re.compile(r"^make [a-z-]+: (\[[0-9]+/[0-9]+\] |removed .*, left by (a program|"
                      r"programs) that (was|were) stopped)")


def said_besides_progress(stderr):
    """The lines of a release program's standard error but its progress."""
    return [line for line in stderr.decode(errors="replace").splitlines()
            if not PROGRESS.match(line)]


def assert_refused(test, result, reason):
    """`result` of make: a non-zero status and one line that says why (make
    may add its own), beside the stages' progress."""
    test.assertNotEqual(result.returncode, 0)
    lines = [line for line in said_besides_progress(result.stderr)
             if not line.startswith("make: *** ")]
    test.assertEqual(len(lines), 1, result.stderr)
    test.assertIn(reason, lines[0])


def sign_rpm(rpm, key, signer=SIGNER):
    """`rpm` signed anew by the OpenPGP secret key in the file `key` alone,
    whose user ID has `signer`."""
    subprocess.run(["rpmsign", "--delsign", rpm], capture_output=True, check=True)
    with gnupg_home() as home:
        gpg(home, "--import", key)
        subprocess.run(["rpmsign", "--addsign", "--define", "__gpg " + shutil.which("gpg"),
                        "--define", "_gpg_name " + signer, "--define", "_gpg_path " + home,
                        rpm], capture_output=True, stdin=subprocess.DEVNULL, check=True,
                       env={**os.environ, "GNUPGHOME": home})


def runner(name):
    """What runs an executable of the target called `name` in file names
    (linux-arm64, windows-x86_64, ...) on this machine."""
    row = targets.by_name(name)
    if row.is_windows:
        return CONFIG["emulator"]  # the Windows build's Wine, with its prefix
    if row.emulator:
        return [shutil.which(row.emulator) or row.emulator]
    return []


def archive_file(version, row):
    """The release archive of target `row`, and where the agent is in it."""
    return dist_names.archive(version, row), row.executable if row.is_windows \
        else "bin/" + row.executable


def release_files(version):
    """What a release of `version` has beside its packages: its notes and
    its source archive."""
    return [dist_names.release_notes(version), dist_names.source_folder(version) + ".tar.gz"]


def keyring_package_files(version):
    """The keyring package of a release of `version`: its .deb and .rpm."""
    packaged = package_version(version)
    return ["quorvane-archive-keyring_%s_all.deb" % packaged,
            "quorvane-archive-keyring-%s-1.noarch.rpm" % packaged]


def package_files(version):
    """The .deb, .rpm and .msi files of a release of `version` (a text each
    format takes as it is, a pre-release part as the package managers spell
    it), by format and target name."""
    files, packaged = {}, package_version(version)
    for row in targets.targets():
        if row.is_windows:
            files[("msi", row.name)] = dist_names.installer(version, row)
        else:
            files[("deb", row.name)] = "quorvane-agent_%s_%s.deb" % (packaged, row.deb)
            files[("rpm", row.name)] = "quorvane-agent-%s-1.%s.rpm" % (packaged, row.rpm)
    return files


def release_stages(dist, version, key, packages, release_time, settings=None):
    """make release's stages from the keys to the signed repositories (the
    keys, the archive keyring and its package, the .rpm signatures, the
    repositories), run on Linux packages already built (`packages`, copied
    into the empty folder `dist`, each .rpm's signature taken off), as a
    release of `version` signed with the OpenPGP secret keys in `key`.
    `settings`: more of what make release is given, by name (bytes).
    Returns what it refused with, or None."""
    # pylint: disable=import-outside-toplevel (make release's own modules)
    from context import Release
    from settings import ReleaseSettings
    from stages import archive_keyring, keys, repositories, rpm_signatures
    from tool import Refused
    with tempfile.TemporaryDirectory() as work:
        release = Release(ReleaseSettings({b"QUORVANE_OPENPGP_KEY": os.fsencode(key),
                                           **(settings or {})}), work)
        release.dist, release.log = dist, os.path.join(work, "release.log")
        release.set_version(version.encode(), release_time)
        release.linux_package_version, release.maintainer = version, "Release Test <%s>" % SIGNER
        release.changelog_date = datetime.date.fromtimestamp(release_time)
        for package in packages:
            copy = shutil.copy(package, dist)
            if copy.endswith(".rpm"):
                subprocess.run(["rpmsign", "--delsign", copy], capture_output=True, check=True)
            release.add(copy, copy.rsplit(".", 1)[1])
        try:
            for stage in (keys.run, archive_keyring.run, rpm_signatures.run, repositories.run):
                stage(release)
        except Refused as refusal:
            return str(refusal)
        finally:
            if release.signer:
                release.signer.close()
    return None
