"""The signing keys, each optional: an OpenSSH key for SHA256SUMS, a
PKCS#12 certificate for Authenticode, an OpenPGP key for the .rpm files
and the repositories. The OpenPGP key lives only in a GnuPG home of the
release's own, in its temporary folder, which goes with it."""

import os
import shutil

import tool
from tool import Refused


class Signer:
    """The keys this release holds, and signing with them. Each signature is
    made at the release's time."""

    def __init__(self, release):
        self.release = release
        self.ssh_key = None
        self.pkcs12 = self.password_file = None
        self.gnupg_home = self.openpgp_fingerprint = None

    @property
    def openpgp(self):
        return self.openpgp_fingerprint is not None

    @property
    def authenticode(self):
        return self.pkcs12 is not None

    # OpenPGP signatures at the release's time; a key with a passphrase
    # fails rather than asking for it.
    def gpg_options(self):
        return ["--batch", "--no-tty", "--pinentry-mode", "error",
                "--faked-system-time", "%d!" % self.release.time, "--digest-algo", "SHA512"]

    def openpgp_sign(self, *arguments):
        self.release.run(["gpg", *self.gpg_options(), "--local-user", self.openpgp_fingerprint,
                          *arguments],
                         "OpenPGP signing (the key must have no passphrase and be older than "
                         "the release)")

    def sign_rpm(self, rpm):
        """rpmsign runs gpg with the same options, in the same home."""
        self.release.run(["rpmsign", "--addsign", "--define", "__gpg " + (shutil.which("gpg") or "gpg"),
                          "--define", "_gpg_name " + self.openpgp_fingerprint,
                          "--define", "_gpg_path " + self.gnupg_home,
                          "--define", "_gpg_sign_cmd_extra_args " + " ".join(self.gpg_options()),
                          rpm],
                         "signing %s (the key must have no passphrase and be older than the "
                         "release)" % os.path.relpath(rpm, self.release.tree))

    def export_openpgp(self, *options):
        """The public key, as apt's signed-by= and dnf's gpgkey= take it."""
        return self.release.run(["gpg", "--batch", "--export-options", "export-minimal",
                                 *options, "--export", self.openpgp_fingerprint],
                                "exporting the OpenPGP public key", capture=True)

    def authenticode_sign(self, path):
        """Authenticode, in place. No time stamp authority: its answer would
        differ on every run."""
        signed = os.path.join(self.release.work, "signed")
        self.release.run(["osslsigncode", "sign", "-pkcs12", self.pkcs12,
                          "-readpass", self.password_file, "-h", "sha256",
                          "-n", "Quorvane Agent", "-i", "https://quorvane.example/agent",
                          "-time", str(self.release.time), "-in", path, "-out", signed],
                         "Authenticode signing of %s" % os.path.relpath(path, self.release.tree))
        os.replace(signed, path)

    def ssh_sign(self, path):
        self.release.run(["ssh-keygen", "-q", "-Y", "sign", "-f", self.ssh_key, "-n", "file",
                          path], "signing SHA256SUMS")

    def close(self):
        """Stops the GnuPG home's agent; the folder goes with the release's."""
        if self.gnupg_home:
            tool.output(["gpgconf", "--kill", "all"],
                        env={**os.environ, "GNUPGHOME": self.gnupg_home})


def readable(path, what):
    if not os.access(path, os.R_OK):
        raise Refused("cannot read %s %s" % (what, path))


def run(release):
    settings, signer = release.settings, Signer(release)
    release.signer = signer
    if settings.signing_key:
        readable(settings.signing_key, "the signing key")
        signer.ssh_key = settings.signing_key
    if settings.authenticode_pkcs12:
        readable(settings.authenticode_pkcs12, "the Authenticode certificate")
    if settings.openpgp_key:
        readable(settings.openpgp_key, "the OpenPGP key")
    if settings.repository:
        if not settings.openpgp_key:
            raise Refused("REPOSITORY= needs OPENPGP_KEY=: the repositories are signed anew")
        if not all(os.path.isdir(os.path.join(settings.repository, folder))
                   for folder in ("apt", "yum")):
            raise Refused("REPOSITORY=%s must hold the published apt/ and yum/ folders"
                          % settings.repository)

    # osslsigncode reads the password from a file, never from its command line.
    if settings.authenticode_pkcs12:
        password_file = settings.authenticode_password_file
        if not password_file:
            password_file = os.path.join(release.work, "authenticode-password")
            descriptor = os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(descriptor, "wb") as written:
                written.write(settings.authenticode_password)
        readable(password_file, "the Authenticode password file")
        signer.pkcs12, signer.password_file = settings.authenticode_pkcs12, password_file

    if settings.openpgp_key:
        home = os.path.join(release.work, "gnupg")
        os.mkdir(home, 0o700)
        signer.gnupg_home = home
        release.environment[b"GNUPGHOME"] = os.fsencode(home)
        imported = release.run(["gpg", "--batch", "--quiet", "--import", settings.openpgp_key],
                               "importing the OpenPGP key", check=False)
        if imported.returncode != 0:
            raise Refused("cannot import the OpenPGP key %s" % settings.openpgp_key)
        listed = release.run(["gpg", "--batch", "--with-colons", "--list-secret-keys"],
                             "listing the OpenPGP key", capture=True, check=False).stdout or b""
        fingerprints = [line.split(b":")[9].decode() for line in listed.splitlines()
                        if line.startswith(b"fpr:")]
        if not fingerprints:
            raise Refused("%s holds no OpenPGP secret key" % settings.openpgp_key)
        signer.openpgp_fingerprint = fingerprints[0]
