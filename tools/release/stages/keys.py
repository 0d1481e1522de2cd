"""The signing keys, each optional (signer.py signs with them): an OpenSSH
key for SHA256SUMS, a key on a PKCS#11 token or a PKCS#12 certificate for
Authenticode, OpenPGP keys
for the .rpm files and the repositories. A rebuild of make verify-release
has none: it takes the download's signed files instead."""

from signer import Adopter, Signer


def run(release):
    settings = release.settings
    if settings.adopt_signed:
        release.signer = Adopter(release, settings.adopt_signed, settings.unsigned_repositories)
        return
    signer = release.signer = Signer(release)
    signer.ssh_key = settings.signing_key
    if signer.ssh_key:
        signer.check_ssh_key()

    # osslsigncode reads the password or PIN from a file, never from its
    # command line: the file given, or, for one given in the environment, a
    # pipe (signer.py).
    if settings.authenticode_pkcs12:
        signer.pkcs12 = settings.authenticode_pkcs12
        signer.password_file = settings.authenticode_password_file
        signer.password = settings.authenticode_password
    elif settings.authenticode_key:
        signer.pkcs11_key, signer.pkcs11_module = (settings.authenticode_key,
                                                   settings.pkcs11_module)
        signer.certificate = settings.authenticode_certificate
        signer.password_file = settings.authenticode_pin_file
        signer.password = settings.authenticode_pin
        signer.check_token()
    signer.timestamp_url = settings.timestamp_url if signer.authenticode else None

    if settings.openpgp_key:
        signer.load_openpgp(settings.openpgp_key, release.time,
                            settings.openpgp_passphrase_file, settings.users_gnupg_home)
