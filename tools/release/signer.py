"""The signing keys a program holds, and signing with them: an OpenSSH key
for SHA256SUMS, a PKCS#12 certificate for Authenticode, OpenPGP keys for
the .rpm files and the repositories. make release and make publish sign
through a Signer; make verify-release's rebuild, which has no keys, through
an Adopter, which takes the download's signed files instead.

The OpenPGP keys live only in a GnuPG home of the program's own, in its
temporary folder, which goes with it; every gpg is told that home. Each
signature is made at the time it is given."""

import contextlib
import datetime
import os
import re
import shutil
import time

import openpgp
import signatures
import tool
import work_folder
from repository_layout import (KEYRING, in_release, release_file, release_signature, repomd,
                               repomd_signature)
from tool import Refused

# What osslsigncode (through libp11) says when a token does not serve, and
# what to do about it.
TOKEN_PROBLEMS = (
    (r"PIN incorrect|CKR_PIN_INCORRECT|CKR_PIN_LEN_RANGE",
     "the token refused the PIN: check AUTHENTICODE_PIN_FILE= or QUORVANE_AUTHENTICODE_PIN"),
    (r"PIN locked|CKR_PIN_LOCKED",
     "the token's PIN is locked: unlock it with the token's own tool"),
    (r"(?i)unable to load PKCS#11 module|failed to load .*module",
     "PKCS11_MODULE= is no PKCS#11 module that loads"),
    (r"(?i)object not found|no (matching )?token|token not found",
     "no such token or key: check AUTHENTICODE_KEY='s token= and object="),
)
# What gpg says when the passphrase of a key is not to be had.
PASSPHRASE_PROBLEMS = r"(?i)passphrase|pinentry|cancel"
# A key that expires this soon after the release is said to.
EXPIRY_WARNING_DAYS = 90
# The unsigned attribute an RFC 3161 time stamp sits in, in an
# Authenticode signature (Microsoft's SPC_RFC3161_OBJID).
RFC3161_COUNTER_SIGNATURE = "1.3.6.1.4.1.311.3.3.1"


def day(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d")


class Signer:
    """The keys of a program (its `run`, `work`, `tree`, `log` and `warn`
    are used), each optional."""

    def __init__(self, program):
        self.program = program
        self.ssh_key = None
        self.pkcs12 = self.password_file = self.password = self.timestamp_url = None
        # A key on a PKCS#11 token: its URI, the token's library, and the
        # certificate chain (PEM); password_file holds the PIN then, or
        # `password` when it was given in the environment.
        self.pkcs11_key = self.pkcs11_module = self.certificate = None
        self.gnupg_home = None
        self.users_home = False  # the keys are in the release manager's own GnuPG home
        self.passphrase_file = None
        self.openpgp_keys = []  # oldest first

    @property
    def openpgp(self):
        return bool(self.openpgp_keys)

    @property
    def repositories(self):
        """Whether the release has repositories: only signed ones."""
        return self.openpgp

    @property
    def rpm_key(self):
        """An .rpm carries one signature: the oldest key's, which every
        machine trusts while keys change."""
        return self.openpgp_keys[0]

    @property
    def authenticode(self):
        return self.pkcs12 is not None or self.pkcs11_key is not None

    @contextlib.contextmanager
    def authenticode_credentials(self):
        """(osslsigncode's arguments that name the key, the descriptors it
        is to inherit). The password or PIN is read from its file, or, when
        it was given in the environment, from a pipe that osslsigncode reads
        as a file: never from a command line, nor a file on disk."""
        descriptors, source = (), self.password_file
        if source is None:
            reading, writing = os.pipe()
            os.write(writing, self.password)  # a PIN or password fits a pipe's buffer
            os.close(writing)
            descriptors, source = (reading,), "/dev/fd/%d" % reading
        try:
            if self.pkcs11_key:
                yield ["-pkcs11module", self.pkcs11_module, "-certs", self.certificate,
                       "-key", self.pkcs11_key, "-readpass", source], descriptors
            else:
                yield ["-pkcs12", self.pkcs12, "-readpass", source], descriptors
        finally:
            for descriptor in descriptors:
                os.close(descriptor)

    def check_token(self):
        """A signature of a small script through the token, so that a
        module, token, key or PIN that does not serve stops the release
        before it has built or written anything; one line says which."""
        program = self.program
        probe = os.path.join(program.work, "token-probe.ps1")
        with open(probe, "w", encoding="ascii") as script:
            script.write("Write-Output 'Quorvane release'\r\n")
        signed = os.path.join(program.work, "token-probe-signed.ps1")
        replace(signed)
        with self.authenticode_credentials() as (credentials, descriptors):
            command = ["osslsigncode", "sign", *credentials, "-h", "sha256", "-in", probe,
                       "-out", signed]
            result = tool.query(command, env=program.environment, pass_fds=descriptors)
        with open(program.log, "ab") as log:
            log.write(b"$ %s\n%s%s" % (" ".join(command).encode(), result.stdout, result.stderr))
        said = (result.stdout + result.stderr).decode(errors="replace")
        if result.returncode == 0 and os.path.isfile(signed):
            return
        if "Unrecognized file type" in said:
            return  # an older osslsigncode signs no scripts: the executable will tell

        for pattern, problem in TOKEN_PROBLEMS:
            if re.search(pattern, said):
                raise Refused("Authenticode through PKCS#11: %s; log: %s" % (problem, program.log))
        raise Refused("Authenticode through PKCS#11: the token did not sign; log: %s"
                      % program.log)

    def load_openpgp(self, key, at, passphrase_file=None, users_home=None):
        """The OpenPGP secret keys that sign, checked for signing at `at`,
        oldest first. `key` is a key file, imported into a GnuPG home of the
        program's own; or fingerprints (openpgp.fingerprints), of keys in the
        release manager's own GnuPG home `users_home`, which gpg-agent signs
        with (a passphrase it holds or asks for, a smartcard): their secrets
        are never exported or copied, and that home is only read.
        `passphrase_file`: the keys' passphrase, given to gpg as a file."""
        self.passphrase_file = passphrase_file
        named = openpgp.fingerprints(key)
        if named:
            self.gnupg_home, self.users_home = users_home, True
            listed = self.program.run(self.gpg("--with-colons", "--list-secret-keys"),
                                      "listing the OpenPGP keys of " + users_home,
                                      capture=True, check=False).stdout
            held = {found.fingerprint: found for found in openpgp.keys(listed or b"")}
            for fingerprint in named:
                if fingerprint not in held:
                    raise Refused("the OpenPGP key %s is not in the GnuPG home %s: import it "
                                  "there, or name that home in GNUPGHOME=" % (fingerprint,
                                                                            users_home))
            keys = [held[fingerprint] for fingerprint in named]
        else:
            self.gnupg_home = openpgp.home(self.program.work)
            imported = self.program.run(self.gpg("--quiet", "--import", key),
                                        "importing the OpenPGP key", check=False)
            if imported.returncode != 0:
                raise Refused("cannot import the OpenPGP key %s" % key)
            listed = self.program.run(self.gpg("--with-colons", "--list-secret-keys"),
                                      "listing the OpenPGP key", capture=True,
                                      check=False).stdout
            keys = openpgp.keys(listed or b"")
            if not keys:
                raise Refused("%s holds no OpenPGP secret key" % key)
        keys = sorted(keys, key=lambda found: (found.created, found.fingerprint))
        self.check_openpgp_keys(keys, at)
        self.openpgp_keys = keys
        for found in keys:
            self.check_passphrase(found, at)

    def home_options(self):
        """The release manager's own GnuPG home is only read: its trust
        database is neither used nor checked (the keys are named outright)."""
        return ["--trust-model", "always", "--no-auto-check-trustdb"] if self.users_home else []

    def gpg(self, *arguments):
        """gpg in the home of the keys."""
        return openpgp.gpg(self.gnupg_home, *self.home_options(), *arguments)

    def check_openpgp_keys(self, keys, at):
        """Each key must sign, and still be good when clients check what it
        signed: a revoked or expired key stops the program, one about to
        expire is said."""
        now = max(time.time(), signing_time(keys, at))
        for key in keys:
            until = key.signs_until
            if key.revoked:
                raise Refused("the OpenPGP key %s is revoked: sign with its successor "
                              "(RELEASING.md, Keys)" % key.name)
            if until is not None and until <= now:
                raise Refused("the OpenPGP key %s expired on %s" % (key.name, day(until)))
            if not key.can_sign:
                raise Refused("the OpenPGP key %s cannot sign" % key.name)
            if until is not None and until <= now + EXPIRY_WARNING_DAYS * 86400:
                self.program.warn("the OpenPGP key %s expires on %s, within %d days: make a new "
                                  "key and change to it (RELEASING.md)"
                                  % (key.name, day(until), EXPIRY_WARNING_DAYS))

    def check_passphrase(self, key, at):
        """A signature of a few bytes, so that a key whose passphrase is not
        to be had stops the program before it has written anything."""
        probe = os.path.join(self.program.work, "passphrase-probe")
        with open(probe, "wb") as text:
            text.write(b"Quorvane release\n")
        replace(probe + ".sig")
        command = self.gpg(*self.gpg_options([key], at), "--local-user", key.fingerprint,
                           "--detach-sign", probe)
        signed = tool.query(command, env=self.program.environment)
        with open(self.program.log, "ab") as log:
            log.write(b"$ %s\n%s%s" % (b" ".join(os.fsencode(word) for word in command),
                                       signed.stdout, signed.stderr))
        if signed.returncode == 0:
            return
        said = signed.stderr.decode(errors="replace")
        if not re.search(PASSPHRASE_PROBLEMS, said):
            raise Refused("the OpenPGP key %s did not sign a probe: %s" % (
                key.name, tool.last_line(signed).removeprefix("gpg: ")))
        if self.passphrase_file:
            raise Refused("the OpenPGP key %s does not sign with the passphrase of "
                          "OPENPGP_PASSPHRASE_FILE=%s" % (key.name, self.passphrase_file))
        if self.users_home:
            raise Refused("gpg-agent has no passphrase for the OpenPGP key %s: preset it "
                          "(gpg-preset-passphrase), or give OPENPGP_PASSPHRASE_FILE=" % key.name)
        raise Refused("the OpenPGP key %s has a passphrase: give OPENPGP_PASSPHRASE_FILE="
                      % key.name)

    def check_ssh_key(self):
        """A signature of a few bytes with SIGNING_KEY, so that a .pub whose
        key no agent holds, or a key that does not sign, stops the program
        before it has built anything."""
        probe = os.path.join(self.program.work, "ssh-probe")
        with open(probe, "wb") as text:
            text.write(b"Quorvane release\n")
        replace(probe + ".sig")
        command = ["ssh-keygen", "-q", "-Y", "sign", "-f", self.ssh_key, "-n", "file", probe]
        signed = tool.query(command, env=self.ssh_environment())
        with open(self.program.log, "ab") as log:
            log.write(b"$ %s\n%s%s" % (" ".join(command).encode(), signed.stdout,
                                       signed.stderr))
        if signed.returncode == 0 and os.path.isfile(probe + ".sig"):
            return
        if self.ssh_key.endswith(".pub"):
            socket = os.environ.get("SSH_AUTH_SOCK")
            raise Refused("SIGNING_KEY=%s: %s" % (
                self.ssh_key, "no ssh-agent holds its key (SSH_AUTH_SOCK=%s): ssh-add it" % socket
                if socket else "its key is in no ssh-agent (SSH_AUTH_SOCK is not set): start "
                "one and ssh-add the key"))
        raise Refused("SIGNING_KEY=%s does not sign: %s" % (self.ssh_key,
                                                             tool.last_line(signed)))

    def gpg_options(self, keys, at):
        """How gpg signs at `at`: the passphrase from its file; for a key in
        the release manager's home, from gpg-agent (preset, or asked for
        through its pinentry); a key file's otherwise fails, never asks."""
        if self.passphrase_file:
            passphrase = ["--pinentry-mode", "loopback", "--passphrase-file",
                          self.passphrase_file]
        else:
            passphrase = [] if self.users_home else ["--pinentry-mode", "error"]
        return [*passphrase, "--faked-system-time", "%d!" % frozen_time(signing_time(keys, at)),
                "--digest-algo", "SHA512"]

    def openpgp_sign(self, at, *arguments):
        """A signature from each key (gpg makes one for each --local-user)."""
        users = [option for key in self.openpgp_keys
                 for option in ("--local-user", key.fingerprint)]
        self.program.run(self.gpg(*self.gpg_options(self.openpgp_keys, at), *users, *arguments),
                         "OpenPGP signing")

    def sign_suite(self, tree, channel, at):
        """An apt suite's Release, as InRelease and Release.gpg."""
        def path(name):
            return os.path.join(tree, name)

        for signature, how in ((in_release(channel), ["--clearsign"]),
                               (release_signature(channel), ["--detach-sign", "--armor"])):
            replace(path(signature))
            self.openpgp_sign(at, *how, "--output", path(signature), path(release_file(channel)))

    def sign_repository(self, tree, channel, at):
        """A yum repository's repomd.xml, as repomd.xml.asc."""
        signature = os.path.join(tree, repomd_signature(channel))
        replace(signature)
        self.openpgp_sign(at, "--detach-sign", "--armor", "--output", signature,
                          os.path.join(tree, repomd(channel)))

    def sign_rpm(self, rpm, at):
        """rpmsign runs gpg with the same options, in the same home."""
        if not self.openpgp:
            return
        key = self.rpm_key
        options = [*self.home_options(), *self.gpg_options([key], at)]
        self.program.run(["rpmsign", "--addsign",
                          "--define", "__gpg " + (shutil.which("gpg") or "gpg"),
                          "--define", "_gpg_name " + key.fingerprint,
                          "--define", "_gpg_path " + self.gnupg_home,
                          "--define", "_gpg_sign_cmd_extra_args "
                          + " ".join(["--batch", "--no-tty", *options]), rpm],
                         "signing " + os.path.relpath(rpm, self.program.tree))

    def public_keys(self):
        """(binary keyring, armored keyring) of every public key, as apt's
        signed-by= and dnf's gpgkey= take them; None without keys."""
        if not self.openpgp:
            return None
        return tuple(self.program.run(self.gpg("--export-options", "export-minimal", *armor,
                                               "--export",
                                               *(key.fingerprint for key in self.openpgp_keys)),
                                      "exporting the OpenPGP public keys", capture=True)
                     for armor in ([], ["--armor"]))

    def sign_executable(self, path, row, at):
        if self.authenticode:
            self.authenticode_sign(path, at)

    def sign_installer(self, path, at):
        if self.authenticode:
            self.authenticode_sign(path, at)

    def authenticode_sign(self, path, at):
        """Authenticode, in place; with a time-stamping authority, its RFC 3161
        time stamp too, so that the signature outlives the certificate.
        (The stamp differs on every run; without one, the signature is the
        same bytes every time.)"""
        program = self.program
        # Beside the file, so that it takes the file's place at once: the
        # program's folder may be on another file system.
        signed = path + ".signed"
        replace(signed)  # what a stopped signing left
        name = os.path.relpath(path, program.tree)
        stamp = ["-ts", self.timestamp_url] if self.timestamp_url else []
        with self.authenticode_credentials() as (credentials, descriptors):
            program.run(["osslsigncode", "sign", *credentials, "-h", "sha256",
                         "-n", "Quorvane Agent", "-i", "https://quorvane.example/agent",
                         "-time", str(at), *stamp, "-in", path, "-out", signed],
                        "Authenticode signing of %s%s" % (name, " with a time stamp from %s"
                                                          % self.timestamp_url if stamp else ""),
                        pass_fds=descriptors)
        if stamp and not self.time_stamped(signed):
            raise Refused("the time-stamping authority %s gave %s no time stamp; log: %s"
                          % (self.timestamp_url, name, program.log))
        os.replace(signed, path)

    def time_stamped(self, signed):
        """Whether the signature of `signed` carries an RFC 3161 time stamp."""
        program = self.program
        signature = os.path.join(program.work, "signature.der")
        program.run(["osslsigncode", "extract-signature", "-in", signed, "-out", signature],
                    "taking the signature out of " + os.path.basename(signed))
        dump = program.run(["openssl", "asn1parse", "-inform", "DER", "-in", signature],
                           "reading the signature of " + os.path.basename(signed), capture=True)
        os.remove(signature)
        return RFC3161_COUNTER_SIGNATURE.encode() in dump or b"Microsoft time-stamping" in dump

    def ssh_environment(self):
        """ssh-keygen's: a key file with a passphrase (a .pub whose private
        key is beside it and in no agent) fails at once, rather than asking
        a terminal that the release does not read."""
        return {**self.program.environment, b"SSH_ASKPASS": b"/bin/false",
                b"SSH_ASKPASS_REQUIRE": b"force"}

    def ssh_sign(self, path):
        tool.run(["ssh-keygen", "-q", "-Y", "sign", "-f", self.ssh_key, "-n", "file", path],
                 self.program.log, "signing SHA256SUMS", cwd=self.program.tree,
                 env=self.ssh_environment())

    def close(self):
        """Stops the agent of the program's own GnuPG home, which goes with
        the program's folder; the release manager's agent stays."""
        if self.gnupg_home and not self.users_home:
            work_folder.stop_agents(self.gnupg_home)


def signing_time(keys, at):
    """When `keys` sign what is signed at `at`: then, or when the youngest
    of them was made if that is later (a signature may not be older than
    its key), so the same keys and commit give the same bytes."""
    return max([at, *(key.signs_from for key in keys)])


# How far time(2), the clock gpg compares its faked time with, may trail
# time.time(): it is the kernel's coarse clock, a scheduler tick behind
# (4 ms at 250 Hz; 10 ms at 100 Hz), so gpg started the moment time.time()
# turns a second can still read the second before.
COARSE_CLOCK_LAG = 0.05


def frozen_time(at):
    """`at`, once the clock is past it: gpg takes a faked time that equals
    its clock as no faked time at all, and signs at the moment it gets to
    the signature, a second later at times (a release of a commit made
    this second, a key made this second)."""
    while time.time() < at + 1 + COARSE_CLOCK_LAG:
        time.sleep(max(at + 1 + COARSE_CLOCK_LAG - time.time(), 0))
    return at


def replace(path):
    """gpg writes no --output over a file: a signature made before goes."""
    if os.path.exists(path):
        os.remove(path)


class Adopter(Signer):
    """make verify-release's rebuild: no keys, but the download's signed
    files (in `folder`, as verify_release.py lays them out), each taken in
    place of the file just built wherever it is that file with signatures
    added, so that what packs it can be compared whole. Its repositories
    are made unsigned, when the download has some."""

    def __init__(self, program, folder, repositories):
        super().__init__(program)
        self.folder, self.has_repositories = folder, repositories

    @property
    def repositories(self):
        return self.has_repositories

    def sign_executable(self, path, row, at):
        self.adopt(os.path.join(self.folder, row.preset, row.executable), path)

    def sign_rpm(self, rpm, at):
        self.adopt(os.path.join(self.folder, os.path.basename(rpm)), rpm)

    def sign_suite(self, tree, channel, at):
        pass

    def sign_repository(self, tree, channel, at):
        pass

    def public_keys(self):
        """The published keyring, which the keyring package is made from."""
        given = os.path.join(self.folder, KEYRING)
        if not os.path.isfile(given):
            return None
        with open(given, "rb") as keyring:
            binary = keyring.read()
        # Armored as gpg --armor --export writes it.
        home = openpgp.home(self.program.work, "keyring-home")
        imported = os.path.join(home, "keys.gpg")
        with open(imported, "wb") as written:
            written.write(binary)
        armored = self.program.run(openpgp.gpg(home, "--no-default-keyring", "--keyring", imported,
                                               "--export-options", "export-minimal", "--armor",
                                               "--export"), "armoring the keyring", capture=True)
        return binary, armored

    @staticmethod
    def adopt(signed, built):
        """`signed` in place of `built` when it is `built` with signatures
        added. One that cannot be compared stops the rebuild: packing the
        unsigned file instead would make every file that packs it look
        different."""
        if not os.path.isfile(signed):
            return
        try:
            adopted = signatures.same(signed, built)
        except signatures.Unchecked as failure:
            raise Refused("cannot compare %s with %s: %s" % (signed, built, failure)) from None
        if adopted:
            with open(signed, "rb") as source, open(built, "wb") as target:
                target.write(source.read())
