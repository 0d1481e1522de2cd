"""What `make release` and `make publish` are given: the QUORVANE_*
environment variables (the Makefile sets them from its command line) and
SOURCE_DATE_EPOCH, read here and nowhere else.

  QUORVANE_RELEASE_VERSION              the version (make release VERSION=);
                                        unset: the v<version> tag at HEAD
  SOURCE_DATE_EPOCH                     the release's time; unset: the commit's
  QUORVANE_SIGNING_KEY                  OpenSSH private key (Ed25519, no
                                        passphrase, or its .pub with the key in
                                        ssh-agent): SHA256SUMS.sig
  QUORVANE_AUTHENTICODE_PKCS12          PKCS#12 file: Authenticode on the
                                        Windows executable and the .msi
  QUORVANE_AUTHENTICODE_PASSWORD_FILE   its password, in a file; or
  QUORVANE_AUTHENTICODE_PASSWORD        its password, in the environment
  QUORVANE_TIMESTAMP_URL                an RFC 3161 time-stamping authority:
                                        the Authenticode signatures get its
                                        time stamp, and outlive their
                                        certificate
  QUORVANE_OPENPGP_KEY                  OpenPGP secret keys (no passphrase;
                                        armored or binary): the .rpm files and
                                        the repositories' metadata; with
                                        several keys, the metadata gets a
                                        signature from each, the .rpm files
                                        the oldest key's
  JOBS                                  parallel build jobs

make publish takes QUORVANE_OPENPGP_KEY, and
  QUORVANE_RELEASE                      the released dist/ folder
  QUORVANE_DESTINATION                  the served folder: a path, or
                                        [user@]host:path over ssh
  QUORVANE_REGISTRY                     host[:port]/name: the image goes there
  QUORVANE_DROP                         versions taken out of every channel
                                        (separated by commas or spaces)
  QUORVANE_BWLIMIT                      the upload's limit, in KiB/s (rsync's
                                        --bwlimit)

Two more serve make verify-release's rebuild of a published release:
  QUORVANE_ADOPT_SIGNED                 the download's signed files
  QUORVANE_UNSIGNED_REPOSITORIES        the repositories, without signatures
"""

import os


class Settings:
    def __init__(self, environment=None):
        given = os.environb if environment is None else environment

        def text(name):
            value = given.get(name.encode())
            return os.fsdecode(value) if value else None

        # Set counts, even to nothing: an empty version is a version.
        self.version = given.get(b"QUORVANE_RELEASE_VERSION")
        self.source_date_epoch = text("SOURCE_DATE_EPOCH")
        self.signing_key = text("QUORVANE_SIGNING_KEY")
        self.authenticode_pkcs12 = text("QUORVANE_AUTHENTICODE_PKCS12")
        self.authenticode_password_file = text("QUORVANE_AUTHENTICODE_PASSWORD_FILE")
        self.authenticode_password = given.get(b"QUORVANE_AUTHENTICODE_PASSWORD", b"")
        self.timestamp_url = text("QUORVANE_TIMESTAMP_URL")
        self.openpgp_key = text("QUORVANE_OPENPGP_KEY")
        self.adopt_signed = text("QUORVANE_ADOPT_SIGNED")
        self.unsigned_repositories = bool(text("QUORVANE_UNSIGNED_REPOSITORIES"))
        self.jobs = text("JOBS") or "2"
        self.release = text("QUORVANE_RELEASE")
        self.destination = text("QUORVANE_DESTINATION")
        self.registry = text("QUORVANE_REGISTRY")
        self.drop = text("QUORVANE_DROP")
        self.bwlimit = text("QUORVANE_BWLIMIT")
