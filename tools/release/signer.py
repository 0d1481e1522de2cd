"""The signing keys a program holds, and signing with them: an OpenSSH key
for SHA256SUMS, a PKCS#12 certificate for Authenticode, OpenPGP keys for
the .rpm files and the repositories. make release and make publish sign
through a Signer; make verify-release's rebuild, which has no keys, through
an Adopter, which takes the download's signed files instead.

The OpenPGP keys live only in a GnuPG home of the program's own, in its
temporary folder, which goes with it; every gpg is told that home. Each
signature is made at the time it is given."""

import datetime
import os
import shutil
import time

import openpgp
import signatures
import tool
from repository_layout import (KEYRING, in_release, release_file, release_signature, repomd,
                               repomd_signature)
from tool import Refused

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
        self.pkcs12 = self.password_file = self.timestamp_url = None
        self.gnupg_home = None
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
        return self.pkcs12 is not None

    def load_openpgp(self, key_file, at):
        """The OpenPGP secret keys of `key_file`, in a GnuPG home of the
        program's own, checked for signing at `at`, oldest first."""
        self.gnupg_home = openpgp.home(self.program.work)
        imported = self.program.run(openpgp.gpg(self.gnupg_home, "--quiet", "--import", key_file),
                                    "importing the OpenPGP key", check=False)
        if imported.returncode != 0:
            raise Refused("cannot import the OpenPGP key %s" % key_file)
        listed = self.program.run(openpgp.gpg(self.gnupg_home, "--with-colons",
                                              "--list-secret-keys"),
                                  "listing the OpenPGP key", capture=True, check=False).stdout
        keys = sorted(openpgp.keys(listed or b""), key=lambda key: (key.created, key.fingerprint))
        if not keys:
            raise Refused("%s holds no OpenPGP secret key" % key_file)
        self.check_openpgp_keys(keys, at)
        self.openpgp_keys = keys

    def check_openpgp_keys(self, keys, at):
        """Each key must sign, and still be good when clients check what it
        signed: an expired key stops the program, one about to expire is said."""
        now = max(time.time(), signing_time(keys, at))
        for key in keys:
            until = key.signs_until
            if until is not None and until <= now:
                raise Refused("the OpenPGP key %s expired on %s" % (key.name, day(until)))
            if not key.can_sign:
                raise Refused("the OpenPGP key %s cannot sign" % key.name)
            if until is not None and until <= now + EXPIRY_WARNING_DAYS * 86400:
                self.program.warn("the OpenPGP key %s expires on %s, within %d days: make a new "
                                  "key and change to it (RELEASING.md)"
                                  % (key.name, day(until), EXPIRY_WARNING_DAYS))

    # A key with a passphrase fails rather than asking for it.
    def gpg_options(self, keys, at):
        return ["--pinentry-mode", "error", "--faked-system-time",
                "%d!" % signing_time(keys, at), "--digest-algo", "SHA512"]

    def openpgp_sign(self, at, *arguments):
        """A signature from each key (gpg makes one for each --local-user)."""
        users = [option for key in self.openpgp_keys
                 for option in ("--local-user", key.fingerprint)]
        self.program.run(openpgp.gpg(self.gnupg_home, *self.gpg_options(self.openpgp_keys, at),
                                     *users, *arguments),
                         "OpenPGP signing (the key must have no passphrase)")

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
        self.program.run(["rpmsign", "--addsign",
                          "--define", "__gpg " + (shutil.which("gpg") or "gpg"),
                          "--define", "_gpg_name " + key.fingerprint,
                          "--define", "_gpg_path " + self.gnupg_home,
                          "--define", "_gpg_sign_cmd_extra_args "
                          + " ".join(["--batch", "--no-tty", *self.gpg_options([key], at)]), rpm],
                         "signing %s (the key must have no passphrase)"
                         % os.path.relpath(rpm, self.program.tree))

    def public_keys(self):
        """(binary keyring, armored keyring) of every public key, as apt's
        signed-by= and dnf's gpgkey= take them; None without keys."""
        if not self.openpgp:
            return None
        return tuple(self.program.run(openpgp.gpg(self.gnupg_home, "--export-options",
                                                  "export-minimal", *armor, "--export",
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
        signed = os.path.join(program.work, "signed")
        name = os.path.relpath(path, program.tree)
        stamp = ["-ts", self.timestamp_url] if self.timestamp_url else []
        program.run(["osslsigncode", "sign", "-pkcs12", self.pkcs12,
                     "-readpass", self.password_file, "-h", "sha256",
                     "-n", "Quorvane Agent", "-i", "https://quorvane.example/agent",
                     "-time", str(at), *stamp, "-in", path, "-out", signed],
                    "Authenticode signing of %s%s" % (name, " with a time stamp from %s"
                                                      % self.timestamp_url if stamp else ""))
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

    def ssh_sign(self, path):
        self.program.run(["ssh-keygen", "-q", "-Y", "sign", "-f", self.ssh_key, "-n", "file",
                          path], "signing SHA256SUMS")

    def close(self):
        """Stops the GnuPG home's agent; the folder goes with the program's."""
        if self.gnupg_home:
            tool.output(["gpgconf", "--homedir", self.gnupg_home, "--kill", "all"])


def signing_time(keys, at):
    """When `keys` sign what is signed at `at`: then, or when the youngest
    of them was made if that is later (a signature may not be older than
    its key), so the same keys and commit give the same bytes."""
    return max([at, *(key.signs_from for key in keys)])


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
