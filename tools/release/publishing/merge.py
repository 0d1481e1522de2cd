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
                               PRERELEASE, RELEASES, STABLE, YUM, repomd, yum_packages)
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


def fetched_from_prerelease(publication, names):
    """The .rpm files `names` of yum's stable channel that neither it nor the
    release holds, into the new tree from the destination's prerelease
    channel, which lists every release (a version whose rollout became
    whole after its release folder was gone). Each must be the file the
    served prerelease index lists."""
    if not names:
        return
    fetched = os.path.join(publication.work, "from-prerelease")
    folder = yum_packages(PRERELEASE)
    publication.destination.fetch(
        [os.path.join(folder, name) for name in sorted(names)], fetched,
        "reading the packages of yum's stable channel from its prerelease channel")
    listed = publication.served[YUM][PRERELEASE].packages
    for name in sorted(names):
        path = os.path.join(fetched, folder, name)
        if not os.path.isfile(path) or sha256(path) != listed[name]:
            raise Refused("served: %s is not the file %s lists"
                          % (os.path.join(folder, name), repomd(PRERELEASE)))
        add_file(path, publication.new_tree, os.path.join(yum_packages(STABLE), name))


def stable_candidates(publication, kind):
    """Every package the stable channel of `kind` may list: what any channel
    serves and what the release brings, {path: (checksum, (package,
    version))}."""
    found = {}
    for channel in (publication.served[kind][PRERELEASE], publication.released[kind].get(STABLE),
                    publication.served[kind][STABLE]):
        for path, digest in (channel.packages.items() if channel else ()):
            found[path] = (digest, channel.versions[path])
    return found


def run(publication):
    new, release = publication.new_tree, publication.release
    check_drop(publication)
    decision = publication.decision = rollout.decision(publication)
    spelled = publication.dropped_spellings()
    shutil.copytree(publication.served_tree, new, symlinks=True)
    keys_changed = False
    if release:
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
            add_file(os.path.join(release, os.path.basename(path)), new, path,
                     publication.picture)
        publication.downloads_served = all(path in publication.picture.checked
                                           for path in downloads)
    else:
        publication.downloads_served = True  # a rollout's stage: indexes alone

    gone = {APT: set(), YUM: set()}
    for kind in (APT, YUM):
        for channel in CHANNELS:
            served = publication.served[kind][channel]
            added = publication.released[kind].get(channel)
            listed = {} if served is None else dict(served.packages)
            versions = {} if served is None else dict(served.versions)
            if channel == STABLE:
                # The decision says which versions stable lists.
                candidates = stable_candidates(publication, kind)
                listed = {path: digest for path, (digest, named) in candidates.items()
                          if rollout.kept(decision, kind, *named)}
                versions = {path: named for path, (_, named) in candidates.items()}
            elif added is not None:
                listed.update(added.packages)
                versions.update(added.versions)
            for path in sorted(listed):
                if versions[path][1] in spelled:
                    del listed[path]
            gone[kind] |= set(served.packages if served else ()) - set(listed)
            # The stable channels are there from the first publish to stable
            # on, even when they list nothing yet.
            if served is None and not listed and not (channel == STABLE and
                                                      decision.release is not None):
                continue  # a channel that nothing has gone to yet
            publication.merged[kind][channel] = (listed, versions)
            if served is None or set(listed) != set(served.packages) or keys_changed:
                publication.changed.add((kind, channel))

    # A rollout changes apt's stable indexes alone: the phases they give.
    if STABLE in publication.merged[APT]:
        listed, versions = publication.merged[APT][STABLE]
        publication.phased = {STABLE: {
            path: decision.apt[versions[path][1]] for path in listed
            if versions[path][0] == rollout.AGENT and decision.apt.get(versions[path][1])
            is not None}}
        if publication.phased[STABLE] != rollout.phases(publication.served[APT][STABLE]):
            publication.changed.add((APT, STABLE))
    for channel, (listed, _) in publication.merged[APT].items():
        for path in sorted(set(listed) & set(publication.released[APT].get(
                channel, EMPTY).packages)):
            add_file(os.path.join(release, APT, path), new, os.path.join(APT, path),
                     publication.picture)
    missing = set()
    for channel, (listed, _) in publication.merged[YUM].items():
        served = publication.served[YUM][channel]
        added = publication.released[YUM].get(channel, EMPTY).packages
        for name in sorted(listed):
            if name in added:
                add_file(os.path.join(release, yum_packages(channel), name), new,
                         os.path.join(yum_packages(channel), name), publication.picture)
            elif channel == STABLE and name not in (served.packages if served else ()):
                missing.add(name)
    fetched_from_prerelease(publication, missing)
    # createrepo_c lists every .rpm of the folder: only the channel's stay.
    for channel in CHANNELS:
        folder = os.path.join(new, yum_packages(channel))
        if channel in publication.merged[YUM]:
            os.makedirs(folder, exist_ok=True)
        listed = publication.merged[YUM].get(channel, ({},))[0]
        for name in os.listdir(folder) if os.path.isdir(folder) else ():
            if name not in listed:
                os.remove(os.path.join(folder, name))
    publication.dropped = gone


class Nothing:
    packages = {}


EMPTY = Nothing()
