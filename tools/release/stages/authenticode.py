"""Authenticode: the Windows executable before it is packed, so that the
.zip and the .msi carry the signed file; then the .msi itself.

Without a certificate, a rebuild that checks a published release (make
verify-release) packs that release's signed executable instead, wherever
it is the one just built with signatures added, so that what packs it can
be compared whole."""

import os

import signatures
from tool import Refused


def executables(release):
    for build in release.builds:
        if not build.row.is_windows:
            continue
        if release.signer.authenticode:
            release.signer.authenticode_sign(build.executable)
        elif release.settings.adopt_signed:
            adopt(os.path.join(release.settings.adopt_signed, build.row.preset,
                               build.row.executable), build.executable)


def installers(release):
    if release.signer.authenticode:
        for msi in release.of_kind("msi"):
            release.signer.authenticode_sign(msi.path)


def adopt(signed, built):
    """`signed` in place of `built` when it is `built` with signatures added.
    One that cannot be compared stops the release: packing the unsigned file
    instead would make every file that packs it look different."""
    if not os.path.isfile(signed):
        return
    try:
        adopted = signatures.same(signed, built)
    except signatures.Unchecked as failure:
        raise Refused("cannot compare %s with %s: %s" % (signed, built, failure)) from None
    if adopted:
        with open(signed, "rb") as source, open(built, "wb") as target:
            target.write(source.read())
