"""The release's own package repositories, in dist/, made and signed here
(repository_layout.py says where what is):

  apt/   a Debian repository: its pool, and a suite for each channel the
         release goes to, every Linux architecture of targets.txt
         (apt-ftparchive); each suite's Release signed as InRelease and
         Release.gpg
  yum/   an RPM repository for each channel (createrepo_c); its repomd.xml
         signed as repomd.xml.asc

A release of a version with a pre-release part goes to the prerelease
channel alone; any other to both. They hold this release's .deb and .rpm
files alone (the .rpm files signed already): make publish merges them into
what is served. Without an OpenPGP key there are no repositories, unless a
rebuild of make verify-release asks for them unsigned (signer.Adopter).

Every time in them is the release's, so the same packages give the same
repositories.
"""

import os
import shutil

import repository_index
from repository_layout import APT, channels, pool, yum, yum_packages
from tool import NothingToDo


def place(source, destination, release_time):
    """A copy of `source` at `destination`, with the release's time."""
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    shutil.copyfile(source, destination)
    os.chmod(destination, 0o644)
    os.utime(destination, (release_time, release_time))


def write(release):
    """The repositories, unsigned; the channels they have."""
    chosen = channels(release.version_text)
    apt = os.path.join(release.dist, APT)
    debs = set()
    for deb in release.of_kind("deb"):
        path = os.path.join(pool(deb.name.split("_")[0]), deb.name)
        place(deb.path, os.path.join(apt, path), release.time)
        debs.add(path)
    for channel in chosen:
        for rpm in release.of_kind("rpm"):
            place(rpm.path, os.path.join(release.dist, yum_packages(channel), rpm.name),
                  release.time)

    def run(command, cwd):
        return release.run(command, command[0], cwd=cwd, capture=True)

    repository_index.write_apt(run, apt, {channel: debs for channel in chosen},
                               {channel: release.time for channel in chosen})
    for channel in chosen:
        repository_index.write_yum(run, os.path.join(release.dist, yum(channel)), release.time)
    return chosen


def run(release):
    if not release.signer.repositories:
        raise NothingToDo("no OpenPGP key, and so no repositories")
    for channel in write(release):
        release.signer.sign_suite(release.dist, channel, release.time)
        release.signer.sign_repository(release.dist, channel, release.time)
