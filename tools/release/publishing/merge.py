"""The tree to upload: what is served, with the release added to the
channels its version goes to (and, with DROP=, a version taken out), the
release's keys at the top and its downloads under releases/<version>/.
A channel whose packages and keys are as served keeps its files as they
are; the others get new indexes (indexes.py). It holds the served indexes
and the release's new files, never the packages served already: those
stay where they are."""

import filecmp
import os
import shutil

import package_versions
from checksums import sha256
from publishing import rollout
from repository_layout import (ALLOWED_SIGNERS, APT, ARMORED_KEYRING, CHANNELS, KEYRING, PACKAGES,
                               RELEASES, STABLE, YUM, yum_packages)
from tool import Refused


def add_file(source, new, path, picture=None):
    """`source` at `path` in the new tree `new`, where the same file may be
    already, or at the destination (`picture`, served.Served): a file
    published once is never replaced by other bytes (every machine and
    cache has the first; the served ones were checked there already). One
    that a served index names, or a download served already, stays there
    as it is."""
    if picture and (path in picture.named or path in picture.checked):
        digest = picture.named[path].digest if path in picture.named else picture.checked[path]
        if sha256(source) != digest:
            raise Refused("%s is published already, with other bytes: a version is released "
                          "once" % path)
        if path in picture.named or path.startswith(RELEASES + "/"):
            return
    destination = os.path.join(new, path)
    if os.path.exists(destination):
        if not filecmp.cmp(source, destination, shallow=False):
            raise Refused("%s is published already, with other bytes: a version is released "
                          "once" % path)
        return
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    shutil.copy2(source, destination)


def check_drop(publication):
    """DROP= names versions that a channel serves, or served until a
    publish that is run again took them out (its earlier index generations
    name them still): any other is a mistake, a version misspelt or never
    published."""
    served = set()
    for kind in (APT, YUM):
        for found in publication.served[kind].values():
            served |= {version for name, version in (found.versions.values() if found else ())
                       if name == PACKAGES[0]}
    taken_out = set(publication.picture.earlier.values())
    for drop, spelling in publication.dropped_by_version().items():
        if spelling not in served | taken_out:
            raise Refused("DROP=%s: no channel serves %s (served: %s)"
                          % (publication.settings.drop_text, drop, ", ".join(
                              package_versions.in_order(served)) or "nothing"))


def run(publication):
    new, release = publication.new_tree, publication.release
    check_drop(publication)
    spelled = publication.dropped_spellings()
    shutil.copytree(publication.served_tree, new, symlinks=True)
    keys_changed = any(not os.path.isfile(os.path.join(new, name)) or not filecmp.cmp(
        os.path.join(release, name), os.path.join(new, name), shallow=False)
        for name in (KEYRING, ARMORED_KEYRING))
    for name in (KEYRING, ARMORED_KEYRING):
        shutil.copy2(os.path.join(release, name), os.path.join(new, name))
    # The line as served stays, time and all, while it is the same.
    served_line = os.path.join(new, ALLOWED_SIGNERS)
    if publication.allowed_signers and not (os.path.isfile(served_line) and filecmp.cmp(
            publication.allowed_signers, served_line, shallow=False)):
        shutil.copyfile(publication.allowed_signers, served_line)
    downloads = [os.path.join(RELEASES, publication.version, name)
                 for name in sorted(os.listdir(release))
                 if os.path.isfile(os.path.join(release, name))]
    for path in downloads:
        add_file(os.path.join(release, os.path.basename(path)), new, path, publication.picture)
    publication.downloads_served = all(path in publication.picture.checked
                                       for path in downloads)

    gone = {APT: set(), YUM: set()}
    for kind in (APT, YUM):
        for channel in CHANNELS:
            served = publication.served[kind][channel]
            listed = {} if served is None else dict(served.packages)
            versions = {} if served is None else dict(served.versions)
            if channel in rollout.release_channels(publication, kind):
                added = publication.released[kind][channel]
                listed.update(added.packages)
                versions.update(added.versions)
            held = rollout.held_back(publication, kind, channel)
            for path in sorted(listed):
                if versions[path][1] in spelled or path in held:
                    del listed[path]
                    gone[kind].add(path)
            if served is None and not listed:
                continue  # a channel that nothing has gone to yet
            publication.merged[kind][channel] = (listed, versions)
            if served is None or set(listed) != set(served.packages) or keys_changed:
                publication.changed.add((kind, channel))

    # A rollout changes apt's stable indexes alone: the phases they give.
    publication.phased = {STABLE: rollout.plan(publication)}
    if publication.phased[STABLE] != rollout.phases(publication.served[APT][STABLE]) and \
            STABLE in publication.merged[APT]:
        publication.changed.add((APT, STABLE))
    for channel in rollout.release_channels(publication, APT):
        for path in publication.released[APT][channel].packages:
            add_file(os.path.join(release, APT, path), new, os.path.join(APT, path),
                     publication.picture)
    for channel in rollout.release_channels(publication, YUM):
        for name in publication.released[YUM][channel].packages:
            add_file(os.path.join(release, yum_packages(channel), name), new,
                     os.path.join(yum_packages(channel), name), publication.picture)
    # createrepo_c lists every .rpm of the folder: only the channel's stay.
    for channel in CHANNELS:
        folder = os.path.join(new, yum_packages(channel))
        listed = publication.merged[YUM].get(channel, ({},))[0]
        for name in os.listdir(folder) if os.path.isdir(folder) else ():
            if name not in listed:
                os.remove(os.path.join(folder, name))
    publication.dropped = gone
