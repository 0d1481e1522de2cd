"""The tree to upload: what is served, with the release added to the
channels its version goes to (and, with DROP=, a version taken out), the
release's keyring at the top and its downloads under releases/<version>/.
A channel whose packages and keys are as served keeps its files as they
are; the others get new indexes (indexes.py). It holds the served indexes
and the release's new files, never the packages served already: those
stay where they are."""

import filecmp
import os
import shutil

from checksums import sha256
from repository_layout import (APT, ARMORED_KEYRING, CHANNELS, KEYRING, RELEASES, YUM,
                               channels, yum_packages)
from tool import Refused


def add_file(source, new, path, publication=None):
    """`source` at `path` in the new tree `new`, where the same file may be
    already, or at the destination (its checksum checked there): a file
    published once is never replaced by other bytes (every machine and
    cache has the first). One that a served index lists stays there."""
    served = publication.served_by_checksum if publication else {}
    if path in served or (publication and path in publication.served_otherwise):
        if path not in served or sha256(source) != served[path]:
            raise Refused("%s is published already, with other bytes: a version is released "
                          "once" % path)
        if path in publication.served_listed:
            return
    destination = os.path.join(new, path)
    if os.path.exists(destination):
        if not filecmp.cmp(source, destination, shallow=False):
            raise Refused("%s is published already, with other bytes: a version is released "
                          "once" % path)
        return
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    shutil.copy2(source, destination)


def run(publication):
    new, release = publication.new_tree, publication.release
    spelled = publication.dropped_spellings()
    shutil.copytree(publication.served_tree, new, symlinks=True)
    keys_changed = any(not os.path.isfile(os.path.join(new, name)) or not filecmp.cmp(
        os.path.join(release, name), os.path.join(new, name), shallow=False)
        for name in (KEYRING, ARMORED_KEYRING))
    for name in (KEYRING, ARMORED_KEYRING):
        shutil.copy2(os.path.join(release, name), os.path.join(new, name))
    for name in sorted(os.listdir(release)):
        if os.path.isfile(os.path.join(release, name)):
            add_file(os.path.join(release, name), new,
                     os.path.join(RELEASES, publication.version, name))

    gone = {APT: set(), YUM: set()}
    for kind in (APT, YUM):
        for channel in CHANNELS:
            served = publication.served[kind][channel]
            listed = {} if served is None else dict(served.packages)
            versions = {} if served is None else dict(served.versions)
            if channel in channels(publication.version):
                added = publication.released[kind][channel]
                listed.update(added.packages)
                versions.update(added.versions)
            for path in sorted(listed):
                if versions[path][1] in spelled:
                    del listed[path]
                    gone[kind].add(path)
            if served is None and not listed:
                continue  # a channel that nothing has gone to yet
            publication.merged[kind][channel] = (listed, versions)
            if served is None or set(listed) != set(served.packages) or keys_changed:
                publication.changed.add((kind, channel))

    for channel in channels(publication.version):
        for path in publication.released[APT][channel].packages:
            add_file(os.path.join(release, APT, path), new, os.path.join(APT, path), publication)
        for name in publication.released[YUM][channel].packages:
            add_file(os.path.join(release, yum_packages(channel), name), new,
                     os.path.join(yum_packages(channel), name), publication)
    # createrepo_c lists every .rpm of the folder: only the channel's stay.
    for channel in CHANNELS:
        folder = os.path.join(new, yum_packages(channel))
        listed = publication.merged[YUM].get(channel, ({},))[0]
        for name in os.listdir(folder) if os.path.isdir(folder) else ():
            if name not in listed:
                os.remove(os.path.join(folder, name))
    publication.dropped = gone
