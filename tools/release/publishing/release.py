"""The release to publish, read as a client would read it: every file its
SHA256SUMS lists, and its own repositories, signed by its keyring, in the
channels its version goes to. The release's time is theirs."""

import os
import time

from checksums import read as checksums, sha256
from publishing import rollout
from repository_layout import APT, KEYRING, YUM, channels
from repository_reader import read_apt, read_yum
from tool import Refused


def served_keyring(publication):
    """For a rollout's stage, which has no release folder: the keyring the
    destination serves, to read what it serves with."""
    folder = os.path.dirname(publication.keyring)
    os.makedirs(folder, exist_ok=True)
    publication.destination.fetch([KEYRING], folder, "reading the served keyring")
    if not os.path.isfile(publication.keyring):
        raise Refused("VERSION=%s: %s serves no %s, so no version to roll out: publish its "
                      "release with RELEASE=" % (publication.version,
                                                 publication.destination.text, KEYRING))
    publication.release_time = int(time.time())
    publication.spelled = rollout.release_spelling(publication)


def run(publication):
    release = publication.release
    if not release:
        served_keyring(publication)
        return
    for name, digest in sorted(checksums(os.path.join(release, "SHA256SUMS")).items()):
        path = os.path.join(release, name)
        if not os.path.isfile(path) or sha256(path) != digest:
            raise Refused("RELEASE: %s is not the file its SHA256SUMS lists" % name)
    times = []
    for channel in channels(publication.version):
        for kind, read in ((APT, read_apt), (YUM, read_yum)):
            arguments = (publication.work, True) if kind == APT else (publication.rpm_signed,)
            found = read(release, "RELEASE", channel, publication.keyring, *arguments)
            if found is None:
                raise Refused("RELEASE: the release has no %s repository for the %s channel"
                              % (kind, channel))
            publication.released[kind][channel] = found
            times.append(found.time)
    publication.release_time = max(times)
