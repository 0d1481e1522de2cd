"""The keys that sign what is published: OPENPGP_KEY's, which must be the
ones the release's keyring holds (the release was signed with them, and
machines trust them)."""

import os
import re

import tool
from stages.keys import Signer, load_openpgp_keys
from tool import Refused


def fingerprints(publication, keyring):
    home = os.path.join(publication.work, "gnupg-keyring")
    os.makedirs(home, 0o700, exist_ok=True)
    shown = tool.output(["gpg", "--batch", "--homedir", home, "--with-colons", "--show-keys",
                         keyring]) or b""
    return set(re.findall(rb"^pub:.*\nfpr:+([0-9A-F]+):", shown, re.MULTILINE))


def run(publication):
    publication.time = publication.release_time
    signer = Signer(publication)
    publication.signer = signer
    load_openpgp_keys(publication, signer, publication.settings.openpgp_key)
    held = {key.fingerprint.encode() for key in signer.openpgp_keys}
    if held != fingerprints(publication, publication.keyring):
        raise Refused("the release's keyring holds other keys than OPENPGP_KEY: the release was "
                      "signed by another key")
