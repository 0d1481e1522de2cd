"""The signing keys, each optional (signer.py signs with them): an OpenSSH
key for SHA256SUMS, a key on a PKCS#11 token or a PKCS#12 certificate for
Authenticode, OpenPGP keys
for the .rpm files and the repositories. A rebuild of make verify-release
has none: it takes the download's signed files instead."""

import os

from signer import Adopter, Signer


def secret_file(release, given_file, given_value, name):
    """The file that holds a password or PIN: the one given, else one made
    in the program's folder, readable by its owner alone."""
    if given_file:
        return given_file
    path = os.path.join(release.work, name)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "wb") as written:
        written.write(given_value)
    return path


def run(release):
    settings = release.settings
    if settings.adopt_signed:
        release.signer = Adopter(release, settings.adopt_signed, settings.unsigned_repositories)
        return
    signer = release.signer = Signer(release)
    signer.ssh_key = settings.signing_key

    # osslsigncode reads the password or PIN from a file, never from its
    # command line: one given in the environment goes to a private file of
    # the program's folder, which goes with it.
    if settings.authenticode_pkcs12:
        signer.pkcs12 = settings.authenticode_pkcs12
        signer.password_file = secret_file(release, settings.authenticode_password_file,
                                           settings.authenticode_password, "authenticode-password")
    elif settings.authenticode_key:
        signer.pkcs11_key, signer.pkcs11_module = (settings.authenticode_key,
                                                   settings.pkcs11_module)
        signer.certificate = settings.authenticode_certificate
        signer.password_file = secret_file(release, settings.authenticode_pin_file,
                                           settings.authenticode_pin, "authenticode-pin")
        signer.check_token()
    signer.timestamp_url = settings.timestamp_url if signer.authenticode else None

    if settings.openpgp_key:
        signer.load_openpgp(settings.openpgp_key, release.time,
                            settings.openpgp_passphrase_file, settings.users_gnupg_home)
