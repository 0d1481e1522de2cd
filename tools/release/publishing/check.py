"""The tree to upload, checked before a byte of it leaves: each channel
read as a client reads it with the release's keyring (every signature, the
unsigned Release too, every index by name and by hash, every package by
its checksum and every new .rpm by its signature; a package served
already by the checksum and size found at the destination); no channel
has lost a package it served, but for the version DROP= takes out; no
index is empty; each yum metalink names its repomd.xml; the release's
packages are in its channels and its downloads are its files."""

import filecmp
import hashlib
import os
import re

from checksums import read as checksums
from publishing import rollout
from repository_layout import (APT, CHANNELS, RELEASES, YUM, in_release, repomd,
                               repomd_metalink)
from repository_reader import in_tree, read_apt, read_yum, release_sums, signed_text
from tool import Refused


def run(publication):
    new, picture = publication.new_tree, publication.picture

    def present(tree, label, path, digest, size, what):
        """A package of the new tree read there; one served already, by the
        checksum checked at the destination."""
        if os.path.lexists(os.path.join(tree, path)):
            return in_tree(tree, label, path, digest, size, what)
        if not picture.holds(path, digest) or picture.listing.get(path) != size:
            raise Refused("%s: %s is not the file %s lists" % (label, path, what))
        return None

    for kind in (APT, YUM):
        for channel in CHANNELS:
            if kind == APT:
                found = read_apt(new, "the new tree", channel, publication.keyring,
                                 publication.work, plain_too=True, present=present)
            else:
                found = read_yum(new, "the new tree", channel, publication.keyring,
                                 publication.rpm_signed, present=present)
            served = publication.served[kind][channel]
            merged = publication.merged[kind].get(channel)
            if found is None:
                if served is not None or merged is not None:
                    raise Refused("the new tree has no %s %s channel" % (kind, channel))
                continue
            lost = set(served.packages if served else ()) - set(found.packages) \
                - publication.dropped[kind]
            if lost:
                raise Refused("the %s %s channel would lose %s (DROP=<version> takes a version "
                              "out)" % (kind, channel, ", ".join(sorted(lost))))
            # An empty index only where a halted first version leaves the
            # channel nothing; not where DROP= takes out all it served.
            dropped = {path for path in (served.packages if served else ())
                       if served.versions[path][1] in publication.dropped_spellings()}
            for index, listed in sorted(found.indexes.items()):
                if not listed and ((merged and merged[0]) or dropped):
                    raise Refused("the new tree's %s lists no package" % index)
            missing = set(merged[0] if merged else ()) - set(found.packages)
            if missing:
                raise Refused("the %s %s channel lacks %s"
                              % (kind, channel, ", ".join(sorted(missing))))
            if kind == APT and merged and rollout.phases(found) != \
                    publication.phased.get(channel, {}):
                raise Refused("the new tree's %s %s indexes phase other packages than the "
                              "rollout's" % (kind, channel))
            if kind == YUM:
                check_metalink(new, channel)
            publication.published[kind][channel] = found
    # The downloads: in the new tree, or served already with the release's
    # bytes.
    if not publication.release:
        return
    for name, digest in sorted(checksums(os.path.join(publication.release,
                                                      "SHA256SUMS")).items()):
        path = os.path.join(RELEASES, publication.version, name)
        if "/" in name or picture.holds(path, digest):
            continue
        if not os.path.isfile(os.path.join(new, path)) or not filecmp.cmp(
                os.path.join(publication.release, name), os.path.join(new, path), shallow=False):
            raise Refused("the new tree's %s is not the release's" % path)


def check_metalink(new, channel):
    """The metalink names the repomd.xml beside it, by size and checksum."""
    with open(os.path.join(new, repomd(channel)), "rb") as metadata:
        data = metadata.read()
    try:
        with open(os.path.join(new, repomd_metalink(channel)), encoding="utf-8") as metalink:
            text = metalink.read()
    except OSError:
        text = ""
    if "<size>%d</size>" % len(data) not in text or not re.search(
            r'<hash type="sha256">%s</hash>' % hashlib.sha256(data).hexdigest(), text):
        raise Refused("the new tree's %s does not name its repomd.xml" % repomd_metalink(channel))


def tops(publication):
    """make refresh: each channel signed anew read as a client reads it,
    dated after what is served, naming the same index files, by checksum,
    and so the same packages."""
    def unread(tree, label, path, digest, size, what):
        del tree, label, path, digest, size, what

    def listed(tree, channel):
        text, _ = signed_text(publication.keyring, os.path.join(tree, in_release(channel)),
                              os.path.join(publication.work, "checked-Release-" + channel))
        return release_sums(text or "")

    for channel in sorted(publication.signed):
        found = read_apt(publication.new_tree, "the new tree", channel, publication.keyring,
                         publication.work, plain_too=True, present=unread)
        served = publication.served[APT][channel]
        if found is None or found.stanzas != served.stanzas or found.time <= served.time or \
                listed(publication.new_tree, channel) != listed(publication.served_tree,
                                                                  channel):
            # The plain indexes there are not the ones InRelease names: a
            # publish stopped before its InRelease.
            raise Refused("the apt %s channel's indexes at %s are not those its InRelease "
                          "names (a publish that stopped?): run make publish again, then make "
                          "refresh" % (channel, publication.destination.text))
