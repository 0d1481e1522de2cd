"""The .rpm files' OpenPGP signatures, so that dnf's gpgcheck holds.

Without a key, a rebuild that checks a published release packs that
release's signed .rpm instead, wherever it is the one just built with a
signature added (see authenticode.py)."""

import os

from stages.authenticode import adopt


def run(release):
    for rpm in release.of_kind("rpm"):
        if release.signer.openpgp:
            release.signer.sign_rpm(rpm.path)
        elif release.settings.adopt_signed:
            adopt(os.path.join(release.settings.adopt_signed, rpm.name), rpm.path)
