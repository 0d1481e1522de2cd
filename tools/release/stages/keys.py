"""The signing keys, each optional (signer.py signs with them): an OpenSSH
key for SHA256SUMS, a PKCS#12 certificate for Authenticode, an OpenPGP key
for the .rpm files and the repositories. A rebuild of make verify-release
has none: it takes the download's signed files instead."""

import os

from signer import Adopter, Signer


def run(release):
    settings = release.settings
    if settings.adopt_signed:
        release.signer = Adopter(release, settings.adopt_signed, settings.unsigned_repositories)
        return
    signer = release.signer = Signer(release)
    signer.ssh_key = settings.signing_key

    # osslsigncode reads the password from a file, never from its command line.
    if settings.authenticode_pkcs12:
        password_file = settings.authenticode_password_file
        if not password_file:
            password_file = os.path.join(release.work, "authenticode-password")
            descriptor = os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(descriptor, "wb") as written:
                written.write(settings.authenticode_password)
        signer.pkcs12, signer.password_file = settings.authenticode_pkcs12, password_file
        signer.timestamp_url = settings.timestamp_url

    if settings.openpgp_key:
        signer.load_openpgp(settings.openpgp_key, release.time)
