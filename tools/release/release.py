#!/usr/bin/env python3
"""make release: the release packages of every target of targets.txt, in
dist/. HACKING.md says what each stage makes; settings.py what the
release is given.

The same commit gives the same dist/, byte for byte, from any folder, at
any time, whatever the umask, time zone or locale. A release that stops
leaves dist/ as it was and says why on one line."""

import os
import shutil
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))

# pylint: disable=wrong-import-position
from context import Release, main  # noqa: E402
from settings import ReleaseSettings  # noqa: E402
from stages import (archive_keyring, archives, authenticode, build, changelog,  # noqa: E402
                    image, keys, pack, repositories, rpm_signatures, sbom, sha256sums,
                    source_archive, unsigned, version)

STAGES = (
    ("the version and the release's time", version.run),
    ("what changed: the release notes and the packages' changelogs", changelog.run),
    ("the signing keys", keys.run),
    ("building each target", build.run),
    ("Authenticode on the Windows executables", authenticode.executables),
    ("packing each target", pack.run),
    ("normalising the archives", archives.run),
    ("Authenticode on the installers", authenticode.installers),
    ("the container image", image.run),
    ("the archive keyring and its package", archive_keyring.run),
    ("the .rpm signatures", rpm_signatures.run),
    ("the APT and YUM repositories, signed", repositories.run),
    ("the source archive", source_archive.run),
    ("the SBOM", sbom.run),
    ("SHA256SUMS and its signature", sha256sums.run),
    ("what is unsigned", unsigned.run),
)


def start(release):
    """The release writes into a dist/ of its own (release.dist), which
    takes the place of dist/ when the last stage is done."""
    shutil.rmtree(release.dist, ignore_errors=True)
    os.makedirs(release.dist)


def finish(release):
    shutil.rmtree(release.final_dist, ignore_errors=True)
    os.rename(release.dist, release.final_dist)
    for name in sorted(os.listdir(release.final_dist), key=os.fsencode):
        print(name)


if __name__ == "__main__":
    sys.exit(main(lambda work: Release(ReleaseSettings(), work),
                  [("dist/ in progress", start), *STAGES, ("dist/", finish)],
                  "quorvane-release-"))
