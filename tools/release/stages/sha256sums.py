"""SHA256SUMS: every file of dist/, the repositories' included, by its path
there; and its signature, SHA256SUMS.sig, with the OpenSSH key."""

import os

import checksums


def run(release):
    sums = os.path.join(release.dist, "SHA256SUMS")
    listed = checksums.files_under(release.dist)
    checksums.write(release.dist, listed, sums)
    release.add(sums, "checksums")
    if release.signer.ssh_key:
        release.signer.ssh_sign(sums)
        release.add(sums + ".sig", "signature")
