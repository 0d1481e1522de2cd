"""The version, the release's time and the commit released.

The version is the one given (make release VERSION=<text>), else the name
of the highest v<version> tag at HEAD without the "v", and then only from
a work tree with nothing uncommitted. The release's time is
SOURCE_DATE_EPOCH, else the commit's. Unpacked from a release's source
archive, with no git checkout of its own, the tree's release.json says
all three (see source_archive.py)."""

import json
import os
import re

from source_tree import RELEASE_JSON, git, is_checkout
from tool import Refused

GIVE_VERSION = "give the version: make release VERSION=<text>"


def tagged_version(release):
    if git(release.tree, "status", "--porcelain"):
        raise Refused("the work tree has uncommitted changes; commit them, or " + GIVE_VERSION)
    # A pre-release ranks below its release (v1.2.4-rc.1 below v1.2.4): a
    # commit tagged as both is released as the release.
    tags = (git(release.tree, "-c", "versionsort.suffix=-", "tag", "--points-at", "HEAD", "--list",
                "v?*", "--sort=-version:refname") or b"").splitlines()
    if not tags:
        raise Refused("HEAD has no tag of the form v<version>; tag it (git tag v1.2.3), or "
                      + GIVE_VERSION)
    return tags[0][1:]


def from_source_archive(release):
    """(version, commit, time) of release.json, or None without one."""
    path = os.path.join(release.tree, RELEASE_JSON)
    if not os.path.isfile(path):
        return None
    try:
        with open(path, encoding="utf-8") as text:
            said = json.load(text)
        return said["version"].encode(), str(said["commit"]), str(said["time"])
    except (OSError, ValueError, KeyError, AttributeError):
        raise Refused("%s does not say the version, commit and time of a release"
                      % RELEASE_JSON) from None


# OpenPGP signatures (and zip's and the .msi's times) hold 32 bits.
LATEST_TIME = 2 ** 32 - 1


def run(release):
    settings = release.settings
    version, commit, time = settings.version, None, settings.source_date_epoch
    if is_checkout(release.tree):
        commit = git(release.tree, "rev-parse", "HEAD").decode().strip()
        if version is None:
            version = tagged_version(release)
        if time is None:
            time = git(release.tree, "log", "-1", "--format=%ct").decode().strip()
    else:
        archived = from_source_archive(release)
        if archived:
            version = archived[0] if version is None else version
            commit = archived[1]
            time = archived[2] if time is None else time
        if version is None:
            raise Refused("not a git checkout with commits; " + GIVE_VERSION)
        if time is None:
            raise Refused("not a git checkout: give the release's time, "
                          "SOURCE_DATE_EPOCH=<seconds since 1970>")
    if not re.fullmatch(r"[0-9]+", time) or int(time) > LATEST_TIME:
        raise Refused("SOURCE_DATE_EPOCH must be a whole number of seconds, at most %d "
                      "(2106-02-07, the latest an OpenPGP signature can say)" % LATEST_TIME)
    release.commit = commit
    release.set_version(version, int(time))
