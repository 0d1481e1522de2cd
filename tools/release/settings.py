"""What each release program is given, read and checked here and nowhere
else, before any stage runs: for make release and make publish the
QUORVANE_* environment variables (the Makefile sets them from its command
line) and SOURCE_DATE_EPOCH; for make verify-release its arguments.
Something given that cannot be used is refused on one line.

  QUORVANE_RELEASE_VERSION              the version (make release VERSION=);
                                        unset: the v<version> tag at HEAD
  SOURCE_DATE_EPOCH                     the release's time; unset: the commit's
  QUORVANE_SIGNING_KEY                  OpenSSH private key (Ed25519, no
                                        passphrase, or its .pub with the key in
                                        ssh-agent): SHA256SUMS.sig
  QUORVANE_AUTHENTICODE_KEY             the PKCS#11 URI (pkcs11:token=...;
                                        object=...) of the key on a token:
                                        Authenticode on the Windows
                                        executable and the .msi, with
  QUORVANE_AUTHENTICODE_CERTIFICATE     its certificate, then its chain (PEM)
  QUORVANE_PKCS11_MODULE                the token's PKCS#11 library
  QUORVANE_AUTHENTICODE_PIN_FILE        the token's PIN, in a file; or
  QUORVANE_AUTHENTICODE_PIN             the PIN, in the environment
  QUORVANE_AUTHENTICODE_PKCS12          or a PKCS#12 file instead of all those
  QUORVANE_AUTHENTICODE_PASSWORD_FILE   its password, in a file; or
  QUORVANE_AUTHENTICODE_PASSWORD        its password, in the environment
  QUORVANE_TIMESTAMP_URL                an RFC 3161 time-stamping authority:
                                        the Authenticode signatures get its
                                        time stamp, and outlive their
                                        certificate
  QUORVANE_OPENPGP_KEY                  OpenPGP secret keys (armored or
                                        binary), or the fingerprints of keys
                                        in the GnuPG home GNUPGHOME names
                                        (else ~/.gnupg), separated by commas,
                                        which its gpg-agent signs with: the
                                        .rpm files and the repositories'
                                        metadata; with several keys, the
                                        metadata gets a signature from each,
                                        the .rpm files the oldest key's
  QUORVANE_OPENPGP_PASSPHRASE_FILE      their passphrase, in a file, when
                                        they have one that gpg-agent does not
                                        hold
  JOBS                                  parallel build jobs

make publish takes QUORVANE_OPENPGP_KEY and QUORVANE_OPENPGP_PASSPHRASE_FILE, and
  QUORVANE_RELEASE                      the released dist/ folder
  QUORVANE_VERSION                      without QUORVANE_RELEASE, with
                                        QUORVANE_ROLLOUT: the served version
                                        whose rollout changes (indexes only)
  QUORVANE_DESTINATION                  the served folder: a path, or
                                        [user@]host:path over ssh
  QUORVANE_REGISTRY                     host[:port]/name: the image goes there
  QUORVANE_DROP                         versions taken out of every channel
                                        (separated by commas or spaces)
  QUORVANE_BWLIMIT                      the upload's limit, in KiB/s (rsync's
                                        --bwlimit)
  QUORVANE_ROLLOUT                      the share of apt's stable machines, in
                                        percent, that the release's version goes
                                        to (100)
  QUORVANE_MAX_AGE                      for a bucket (DESTINATION=s3://...):
                                        the max-age, in seconds, of the files
                                        that change (60)
  QUORVANE_LOCK                         "none": publish to a bucket whose store
                                        cannot hold a lock
  QUORVANE_VALID_FOR                    <number>d, h or m: how long apt's
                                        indexes stay valid (Valid-Until),
                                        kept with what is served; "none"
                                        takes that off
  AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN (or
  AWS_SECURITY_TOKEN), AWS_CONTAINER_AUTHORIZATION_TOKEN
                                        a bucket's credentials, when not in
                                        ~/.aws (the secret ones, all but
                                        the key's ID, are the program's
                                        alone)

make refresh takes QUORVANE_DESTINATION, QUORVANE_OPENPGP_KEY,
QUORVANE_OPENPGP_PASSPHRASE_FILE, QUORVANE_MAX_AGE and QUORVANE_LOCK as make
publish does.

make status takes QUORVANE_DESTINATION and QUORVANE_REGISTRY (and a
bucket's credentials), as make publish does, and no key.

make verify-release takes RELEASE, ALLOWED_SIGNERS and KEYRING as its
arguments (VerifySettings). Two more serve its rebuild of a published
release:
  QUORVANE_ADOPT_SIGNED                 the download's signed files
  QUORVANE_UNSIGNED_REPOSITORIES        the repositories, without signatures
"""

import os
import re

import openpgp
import repository_layout
from publishing import destination
from tool import Refused

PUBLISH_USAGE = "make publish RELEASE=<dist folder> DESTINATION=<folder, [user@]host:path or " \
    "s3://bucket[/prefix]> " \
    "OPENPGP_KEY=<key> [REGISTRY=<host[:port]/name>] (a rollout's stage: VERSION=<version> " \
    "ROLLOUT=<percent> instead of RELEASE=)"
REFRESH_USAGE = "make refresh DESTINATION=<folder, [user@]host:path or s3://bucket[/prefix]> " \
    "OPENPGP_KEY=<key>"
VALID_FOR = re.compile(r"([1-9][0-9]{0,5})([dhm])")
VALID_FOR_UNITS = {"d": 86400, "h": 3600, "m": 60}
LONGEST_VALIDITY = 366 * 86400
REGISTRY = re.compile(r"[A-Za-z0-9.-]+(:[0-9]+)?(/[a-z0-9]+([._-][a-z0-9]+)*)+")


def whole_percent(text):
    """Whether `text` is a whole percent, 0 to 100, in ASCII digits (str's
    isdigit() takes "²" and "٥" too)."""
    return text is not None and re.fullmatch(r"[0-9]{1,3}", text, re.ASCII) is not None and \
        int(text) <= 100


def readable(path, what):
    if not os.access(path, os.R_OK):
        raise Refused("cannot read %s %s" % (what, path))


def check_openpgp(key, passphrase_file, users_home):
    """OPENPGP_KEY: a key file to read, or fingerprints of keys in a GnuPG
    home that is there."""
    if openpgp.fingerprints(key):
        if not os.path.isdir(users_home):
            raise Refused("OPENPGP_KEY= names keys by fingerprint, but there is no GnuPG home "
                          "%s: name the one that holds them in GNUPGHOME=" % users_home)
    else:
        readable(key, "the OpenPGP key")
    if passphrase_file:
        readable(passphrase_file, "the OpenPGP passphrase file")


def users_gnupg_home(text):
    """The release manager's own GnuPG home, as gpg finds it."""
    return text("GNUPGHOME") or os.path.join(os.path.expanduser("~"), ".gnupg")


class Given:
    """The environment, as bytes and as text."""

    def __init__(self, environment):
        self.given = os.environb if environment is None else environment

    def text(self, name):
        value = self.given.get(name.encode())
        return os.fsdecode(value) if value else None


class ReleaseSettings(Given):
    """What make release is given."""

    def __init__(self, environment=None):
        super().__init__(environment)
        text = self.text
        # Set counts, even to nothing: an empty version is a version.
        self.version = self.given.get(b"QUORVANE_RELEASE_VERSION")
        self.source_date_epoch = text("SOURCE_DATE_EPOCH")
        self.signing_key = text("QUORVANE_SIGNING_KEY")
        self.authenticode_pkcs12 = text("QUORVANE_AUTHENTICODE_PKCS12")
        self.authenticode_password_file = text("QUORVANE_AUTHENTICODE_PASSWORD_FILE")
        self.authenticode_password = self.given.get(b"QUORVANE_AUTHENTICODE_PASSWORD", b"")
        self.authenticode_key = text("QUORVANE_AUTHENTICODE_KEY")
        self.authenticode_certificate = text("QUORVANE_AUTHENTICODE_CERTIFICATE")
        self.pkcs11_module = text("QUORVANE_PKCS11_MODULE")
        self.authenticode_pin_file = text("QUORVANE_AUTHENTICODE_PIN_FILE")
        self.authenticode_pin = self.given.get(b"QUORVANE_AUTHENTICODE_PIN", b"")
        self.timestamp_url = text("QUORVANE_TIMESTAMP_URL")
        self.openpgp_key = text("QUORVANE_OPENPGP_KEY")
        self.openpgp_passphrase_file = text("QUORVANE_OPENPGP_PASSPHRASE_FILE")
        self.users_gnupg_home = users_gnupg_home(text)
        self.adopt_signed = text("QUORVANE_ADOPT_SIGNED")
        self.unsigned_repositories = bool(text("QUORVANE_UNSIGNED_REPOSITORIES"))
        self.jobs = text("JOBS") or "2"

    def check(self):
        if self.source_date_epoch is not None and not re.fullmatch(r"[0-9]+",
                                                                   self.source_date_epoch):
            raise Refused("SOURCE_DATE_EPOCH must be a whole number of seconds")
        # (Its range is the version stage's, which reads release.json's too.)
        if not re.fullmatch(r"[1-9][0-9]*", self.jobs):
            raise Refused("JOBS=%s: give a whole number of build jobs" % self.jobs)
        for path, what in ((self.signing_key, "the signing key"),
                           (self.authenticode_pkcs12, "the Authenticode certificate")):
            if path:
                readable(path, what)
        if self.openpgp_key:
            check_openpgp(self.openpgp_key, self.openpgp_passphrase_file, self.users_gnupg_home)
        if self.authenticode_pkcs12 and self.authenticode_password_file:
            readable(self.authenticode_password_file, "the Authenticode password file")
        if self.authenticode_key:
            self.check_token()

    def check_token(self):
        """AUTHENTICODE_KEY= and what goes with it. A URI that holds the PIN
        is refused without being repeated: the PIN would be on osslsigncode's
        command line and in the log."""
        key = self.authenticode_key
        if self.authenticode_pkcs12:
            raise Refused("give AUTHENTICODE_KEY= (a key on a token) or AUTHENTICODE_PKCS12=, "
                          "not both")
        if re.search(r"(?i)pin-value=", key):
            raise Refused("AUTHENTICODE_KEY= holds the token's PIN: take it out of the URI, and "
                          "give it in AUTHENTICODE_PIN_FILE= or QUORVANE_AUTHENTICODE_PIN")
        if not key.startswith("pkcs11:"):
            raise Refused("AUTHENTICODE_KEY=%s: give the key's PKCS#11 URI, "
                          "pkcs11:token=<token>;object=<key>" % key)
        for value, name in ((self.authenticode_certificate, "AUTHENTICODE_CERTIFICATE"),
                            (self.pkcs11_module, "PKCS11_MODULE")):
            if not value:
                raise Refused("AUTHENTICODE_KEY= needs %s= too (RELEASING.md, Keys)" % name)
        readable(self.authenticode_certificate, "the Authenticode certificate")
        if not os.path.isfile(self.pkcs11_module):
            raise Refused("PKCS11_MODULE=%s: no such PKCS#11 module" % self.pkcs11_module)
        if self.authenticode_pin_file:
            readable(self.authenticode_pin_file, "the token's PIN file")
        elif not self.authenticode_pin:
            raise Refused("give the token's PIN in AUTHENTICODE_PIN_FILE= or "
                          "QUORVANE_AUTHENTICODE_PIN")


def valid_for(given):
    """VALID_FOR=, in seconds: None when not given, 0 for "none"; one that
    is neither a number of days, hours or minutes nor "none" is refused."""
    if given is None:
        return None
    if given == "none":
        return 0
    match = VALID_FOR.fullmatch(given)
    seconds = int(match.group(1)) * VALID_FOR_UNITS[match.group(2)] if match else 0
    if not 0 < seconds <= LONGEST_VALIDITY:
        raise Refused("VALID_FOR=%s: give how long the indexes stay valid, in days, hours or "
                      "minutes up to a year (7d, 12h, 90m), or none" % given)
    return seconds


class DestinationSettings(Given):
    """What make publish and make refresh are both given: the destination
    and how it is reached, and the keys."""

    def __init__(self, environment=None):
        super().__init__(environment)
        text = self.text
        self.openpgp_key = text("QUORVANE_OPENPGP_KEY")
        self.openpgp_passphrase_file = text("QUORVANE_OPENPGP_PASSPHRASE_FILE")
        self.users_gnupg_home = users_gnupg_home(text)
        self.destination = text("QUORVANE_DESTINATION")
        self.bwlimit = text("QUORVANE_BWLIMIT")
        self.max_age_text = text("QUORVANE_MAX_AGE")
        self.max_age = int(self.max_age_text) if (self.max_age_text or "").isdigit() \
            else 60
        self.lock = text("QUORVANE_LOCK") or ""
        # Read here: the environment loses the secret ones once read.
        # (AWS_SECURITY_TOKEN is the session token's older name, which
        # boto3 still reads.)
        self.aws = {name: value for name, value in (
            ("aws_access_key_id", text("AWS_ACCESS_KEY_ID")),
            ("aws_secret_access_key", text("AWS_SECRET_ACCESS_KEY")),
            ("aws_session_token", text("AWS_SESSION_TOKEN") or text("AWS_SECURITY_TOKEN")))
            if value}
        if "aws_secret_access_key" not in self.aws:
            self.aws = {}  # the profile's, or whatever boto3 finds
        # What a container's credentials are asked for with.
        self.aws_container_token = text("AWS_CONTAINER_AUTHORIZATION_TOKEN")

    def check_destination(self):
        # Each kind checks its own: a folder BWLIMIT=, a bucket MAX_AGE= and LOCK=.
        destination.check(self.destination, self)


class RefreshSettings(DestinationSettings):
    """What make refresh is given."""

    def __init__(self, environment=None):
        super().__init__(environment)
        self.valid_for_text = self.text("QUORVANE_VALID_FOR")

    def check(self):
        if self.valid_for_text is not None:
            raise Refused("VALID_FOR= is make publish's: make refresh keeps the validity that "
                          "is served")
        for value, name in ((self.destination, "DESTINATION"), (self.openpgp_key, "OPENPGP_KEY")):
            if not value:
                raise Refused("give %s=: %s" % (name, REFRESH_USAGE))
        check_openpgp(self.openpgp_key, self.openpgp_passphrase_file, self.users_gnupg_home)
        self.check_destination()


class PublishSettings(DestinationSettings):
    """What make publish is given."""

    def __init__(self, environment=None):
        super().__init__(environment)
        text = self.text
        self.release = text("QUORVANE_RELEASE")
        # VERSION= without RELEASE=: a rollout's stage of a version served.
        self.version = text("QUORVANE_VERSION")
        self.registry = text("QUORVANE_REGISTRY")
        # The versions DROP= takes out.
        self.drop = (text("QUORVANE_DROP") or "").replace(",", " ").split()
        self.drop_text = text("QUORVANE_DROP")
        # Given, even empty, it is checked: ROLLOUT=$SHARE with SHARE unset is
        # no full rollout.
        rollout = self.given.get(b"QUORVANE_ROLLOUT")
        self.rollout_text = None if rollout is None else os.fsdecode(rollout)
        self.rollout = int(self.rollout_text) if whole_percent(self.rollout_text) else 100
        self.valid_for_text = text("QUORVANE_VALID_FOR")
        self.valid_for = None  # check() reads it

    def check(self):
        for value, name in ((self.release or self.version, "RELEASE"),
                            (self.destination, "DESTINATION"), (self.openpgp_key, "OPENPGP_KEY")):
            if not value:
                raise Refused("give %s=: %s" % (name, PUBLISH_USAGE))
        if not self.release and self.rollout_text is None:
            raise Refused("VERSION=%s without RELEASE= is a rollout's stage: give ROLLOUT=<percent>"
                          % self.version)
        if self.release and not os.path.isfile(os.path.join(self.release, "SHA256SUMS")):
            raise Refused("RELEASE=%s is no released dist/ folder: it has no SHA256SUMS"
                          % self.release)
        check_openpgp(self.openpgp_key, self.openpgp_passphrase_file, self.users_gnupg_home)
        if self.release and not os.path.isfile(os.path.join(self.release,
                                                            repository_layout.KEYRING)):
            raise Refused("the release has no %s: it was made without OPENPGP_KEY="
                          % repository_layout.KEYRING)
        if self.registry and not REGISTRY.fullmatch(self.registry):
            raise Refused("REGISTRY=%s: give host[:port]/name" % self.registry)
        try:
            (self.drop_text or "").encode("utf-8")
        except UnicodeEncodeError:
            raise Refused("DROP= is not UTF-8 text: give versions, separated by commas") \
                from None
        self.check_destination()
        self.check_rollout()
        self.valid_for = valid_for(self.valid_for_text)

    def check_rollout(self):
        text = self.rollout_text
        if text is not None and not whole_percent(text):
            # On one line, whatever it holds.
            raise Refused("ROLLOUT=%s: give a percent, a whole number from 0 to 100"
                          % (text if text.isprintable() else repr(text)))


class StatusSettings(Given):
    """What make status is given: DESTINATION and REGISTRY, as make publish
    takes them, and a bucket's credentials."""

    def __init__(self, environment=None):
        super().__init__(environment)
        self.destination = self.text("QUORVANE_DESTINATION")
        self.registry = self.text("QUORVANE_REGISTRY")
        self.bwlimit, self.max_age, self.lock = None, 60, "none"
        publishing = PublishSettings(environment)
        self.aws, self.aws_container_token = publishing.aws, publishing.aws_container_token

    def check(self):
        if not self.destination:
            raise Refused("give DESTINATION=: make status DESTINATION=<folder, [user@]host:path "
                          "or s3://bucket[/prefix]> [REGISTRY=<host[:port]/name>]")
        if self.registry and not REGISTRY.fullmatch(self.registry):
            raise Refused("REGISTRY=%s: give host[:port]/name" % self.registry)


class VerifySettings:
    """What make verify-release is given: RELEASE, ALLOWED_SIGNERS and
    KEYRING ("" for none)."""

    def __init__(self, release, allowed_signers="", keyring=""):
        self.release = os.path.abspath(os.path.expanduser(release))
        self.allowed_signers, self.keyring = allowed_signers, keyring

    def check(self):
        if not os.path.isfile(os.path.join(self.release, "SHA256SUMS")):
            raise Refused("%s has no SHA256SUMS" % self.release)
        for path, what in ((self.allowed_signers, "ALLOWED_SIGNERS"), (self.keyring, "KEYRING")):
            if path and not os.path.isfile(path):
                raise Refused("cannot read %s %s" % (what, path))
