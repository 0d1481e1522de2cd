"""The keys that sign what is published: OPENPGP_KEY's, which must be the
ones the release's keyring holds (the release was signed with them, and
machines trust them). make refresh, which has no release, reads what is
served with OPENPGP_KEY's own public keys."""

import os
import time

import openpgp
from signer import Signer
from tool import Refused


def run(publication):
    signer = publication.signer = Signer(publication)
    settings = publication.settings
    signer.load_openpgp(settings.openpgp_key, publication.release_time,
                        settings.openpgp_passphrase_file, settings.users_gnupg_home)
    held = {key.fingerprint for key in signer.openpgp_keys}
    listed = openpgp.shown_keys(openpgp.home(publication.work, "gnupg-keyring"),
                                publication.keyring) or []
    if held != {key.fingerprint for key in listed}:
        raise Refused("the release's keyring holds other keys than OPENPGP_KEY: the release was "
                      "signed by another key")


def own(publication):
    """OPENPGP_KEY's keys, and their public keys as the keyring that what
    is served is read with."""
    signer = publication.signer = Signer(publication)
    settings = publication.settings
    signer.load_openpgp(settings.openpgp_key, int(time.time()), settings.openpgp_passphrase_file,
                        settings.users_gnupg_home)
    binary, _ = signer.public_keys()
    publication.keyring = os.path.join(publication.work, "openpgp-keys.gpg")
    with open(publication.keyring, "wb") as keyring:
        keyring.write(binary)
