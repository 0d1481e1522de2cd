"""The signing keys, each optional: an OpenSSH key for SHA256SUMS, a
PKCS#12 certificate for Authenticode, an OpenPGP key for the .rpm files
and the repositories. The OpenPGP key lives only in a GnuPG home of the
release's own, in its temporary folder, which goes with it."""

import datetime
import os
import shutil
import time

import tool
from tool import Refused

# A key that expires this soon after the release is said to.
EXPIRY_WARNING_DAYS = 90


class OpenPGPKey:
    """A secret key of OPENPGP_KEY, as gpg lists it: its fingerprint and
    user ID, when it (or its newest signing subkey) was made, when it
    expires (None: never) and whether it can sign."""

    def __init__(self, fields):
        self.created, self.expires = int(fields[5]), int(fields[6]) if fields[6] else None
        self.can_sign = "S" in fields[11]
        self.fingerprint, self.user_id = None, ""
        self.subkeys = []  # (made, expires) of each signing subkey

    @property
    def signs_from(self):
        return max([self.created, *(made for made, _ in self.subkeys)])

    @property
    def signs_until(self):
        if self.subkeys:
            lasting = [until for _, until in self.subkeys]
            latest = None if None in lasting else max(lasting)
            return min((until for until in (self.expires, latest) if until), default=None)
        return self.expires

    @property
    def name(self):
        return "%s (%s)" % (self.fingerprint, self.user_id) if self.user_id else self.fingerprint


def secret_keys(listing):
    """The keys of `gpg --with-colons --list-secret-keys`, in its order."""
    keys, last = [], None
    for line in listing.decode("utf-8", "replace").splitlines():
        fields = line.split(":")
        if fields[0] == "sec":
            keys.append(OpenPGPKey(fields))
            last = "sec"
        elif fields[0] == "ssb":
            last = "ssb"
            if "s" in fields[11]:
                keys[-1].subkeys.append((int(fields[5]), int(fields[6]) if fields[6] else None))
        elif fields[0] == "fpr" and last == "sec" and keys and keys[-1].fingerprint is None:
            keys[-1].fingerprint = fields[9]
        elif fields[0] == "uid" and keys and not keys[-1].user_id:
            keys[-1].user_id = fields[9].replace("\\x3a", ":")
    return keys


def day(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d")


class Signer:
    """The keys this release holds, and signing with them. Each signature is
    made at the release's time."""

    def __init__(self, release):
        self.release = release
        self.ssh_key = None
        self.pkcs12 = self.password_file = self.timestamp_url = None
        self.gnupg_home = None
        self.openpgp_keys = []  # oldest first

    @property
    def openpgp(self):
        return bool(self.openpgp_keys)

    @property
    def rpm_key(self):
        """An .rpm carries one signature: the oldest key's, which every
        machine trusts while keys change."""
        return self.openpgp_keys[0]

    @property
    def authenticode(self):
        return self.pkcs12 is not None

    def signing_time(self, keys):
        """When `keys` sign: at the release's time, or when the youngest of
        them was made if that is later (a signature may not be older than
        its key), so the same keys and commit give the same bytes."""
        return max([self.release.time, *(key.signs_from for key in keys)])

    # A key with a passphrase fails rather than asking for it.
    def gpg_options(self, keys):
        return ["--batch", "--no-tty", "--pinentry-mode", "error",
                "--faked-system-time", "%d!" % self.signing_time(keys), "--digest-algo", "SHA512"]

    def openpgp_sign(self, *arguments):
        """A signature from each key (gpg makes one for each --local-user)."""
        users = [option for key in self.openpgp_keys for option in ("--local-user", key.fingerprint)]
        self.release.run(["gpg", *self.gpg_options(self.openpgp_keys), *users, *arguments],
                         "OpenPGP signing (the key must have no passphrase)")

    def sign_rpm(self, rpm):
        """rpmsign runs gpg with the same options, in the same home."""
        key = self.rpm_key
        self.release.run(["rpmsign", "--addsign",
                          "--define", "__gpg " + (shutil.which("gpg") or "gpg"),
                          "--define", "_gpg_name " + key.fingerprint,
                          "--define", "_gpg_path " + self.gnupg_home,
                          "--define", "_gpg_sign_cmd_extra_args "
                          + " ".join(self.gpg_options([key])), rpm],
                         "signing %s (the key must have no passphrase)"
                         % os.path.relpath(rpm, self.release.tree))

    def export_openpgp(self, *options):
        """Every public key, as apt's signed-by= and dnf's gpgkey= take it."""
        return self.release.run(["gpg", "--batch", "--export-options", "export-minimal",
                                 *options, "--export",
                                 *(key.fingerprint for key in self.openpgp_keys)],
                                "exporting the OpenPGP public keys", capture=True)

    def authenticode_sign(self, path):
        """Authenticode, in place; with a time-stamping authority, its RFC 3161
        time stamp too, so that the signature outlives the certificate.
        (The stamp differs on every run; without one, the signature is the
        same bytes every time.)"""
        signed = os.path.join(self.release.work, "signed")
        name = os.path.relpath(path, self.release.tree)
        stamp = ["-ts", self.timestamp_url] if self.timestamp_url else []
        self.release.run(["osslsigncode", "sign", "-pkcs12", self.pkcs12,
                          "-readpass", self.password_file, "-h", "sha256",
                          "-n", "Quorvane Agent", "-i", "https://quorvane.example/agent",
                          "-time", str(self.release.time), *stamp, "-in", path, "-out", signed],
                         "Authenticode signing of %s%s" % (name, " with a time stamp from %s"
                                                           % self.timestamp_url if stamp else ""))
        if stamp and not time_stamped(self.release, signed):
            raise Refused("the time-stamping authority %s gave %s no time stamp; log: %s"
                          % (self.timestamp_url, name, self.release.log))
        os.replace(signed, path)

    def ssh_sign(self, path):
        self.release.run(["ssh-keygen", "-q", "-Y", "sign", "-f", self.ssh_key, "-n", "file",
                          path], "signing SHA256SUMS")

    def close(self):
        """Stops the GnuPG home's agent; the folder goes with the release's."""
        if self.gnupg_home:
            tool.output(["gpgconf", "--kill", "all"],
                        env={**os.environ, "GNUPGHOME": self.gnupg_home})


# The unsigned attribute an RFC 3161 time stamp sits in, in an
# Authenticode signature (Microsoft's SPC_RFC3161_OBJID).
RFC3161_COUNTER_SIGNATURE = "1.3.6.1.4.1.311.3.3.1"


def time_stamped(release, signed):
    """Whether the signature of `signed` carries an RFC 3161 time stamp."""
    signature = os.path.join(release.work, "signature.der")
    release.run(["osslsigncode", "extract-signature", "-in", signed, "-out", signature],
                "taking the signature out of " + os.path.basename(signed))
    dump = release.run(["openssl", "asn1parse", "-inform", "DER", "-in", signature],
                       "reading the signature of " + os.path.basename(signed), capture=True)
    os.remove(signature)
    return RFC3161_COUNTER_SIGNATURE.encode() in dump or b"Microsoft time-stamping" in dump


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
        signer.timestamp_url = settings.timestamp_url

    if settings.openpgp_key:
        load_openpgp_keys(release, signer, settings.openpgp_key)


def load_openpgp_keys(release, signer, key_file):
    """The OpenPGP secret keys of `key_file`, in a GnuPG home of the
    release's own, checked, oldest first; make publish signs with them too."""
    home = os.path.join(release.work, "gnupg")
    os.mkdir(home, 0o700)
    signer.gnupg_home = home
    release.environment[b"GNUPGHOME"] = os.fsencode(home)
    imported = release.run(["gpg", "--batch", "--quiet", "--import", key_file],
                           "importing the OpenPGP key", check=False)
    if imported.returncode != 0:
        raise Refused("cannot import the OpenPGP key %s" % key_file)
    listed = release.run(["gpg", "--batch", "--with-colons", "--list-secret-keys"],
                         "listing the OpenPGP key", capture=True, check=False).stdout or b""
    keys = sorted(secret_keys(listed), key=lambda key: (key.created, key.fingerprint))
    if not keys:
        raise Refused("%s holds no OpenPGP secret key" % key_file)
    check_openpgp_keys(release, signer, keys)
    signer.openpgp_keys = keys


def check_openpgp_keys(release, signer, keys):
    """Each key must sign, and still be good when clients check what it
    signed: an expired key stops the release, one about to expire is said."""
    now = max(time.time(), signer.signing_time(keys))
    for key in keys:
        until = key.signs_until
        if until is not None and until <= now:
            raise Refused("the OpenPGP key %s expired on %s" % (key.name, day(until)))
        if not key.can_sign:
            raise Refused("the OpenPGP key %s cannot sign" % key.name)
        if until is not None and until <= now + EXPIRY_WARNING_DAYS * 86400:
            release.warn("the OpenPGP key %s expires on %s, within %d days: make a new key and "
                         "change to it (RELEASING.md)" % (key.name, day(until),
                                                          EXPIRY_WARNING_DAYS))
