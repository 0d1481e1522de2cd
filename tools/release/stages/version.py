"""The version and the release's time.

The version is the one given (make release VERSION=<text>), else the name
of the highest v<version> tag at HEAD without the "v", and then only from
a work tree with nothing uncommitted. The release's time is
SOURCE_DATE_EPOCH, else the commit's."""

import re

import tool
from tool import Refused

GIVE_VERSION = "give the version: make release VERSION=<text>"


def git(release, *arguments):
    return tool.output(["git", *arguments], cwd=release.tree)


def tagged_version(release):
    if git(release, "rev-parse", "--verify", "-q", "HEAD") is None:
        raise Refused("not a git checkout with commits; " + GIVE_VERSION)
    if git(release, "status", "--porcelain"):
        raise Refused("the work tree has uncommitted changes; commit them, or " + GIVE_VERSION)
    tags = (git(release, "tag", "--points-at", "HEAD", "--list", "v?*",
                "--sort=-version:refname") or b"").splitlines()
    if not tags:
        raise Refused("HEAD has no tag of the form v<version>; tag it (git tag v1.2.3), or "
                      + GIVE_VERSION)
    return tags[0][1:]


def release_time(release):
    given = release.settings.source_date_epoch
    if given is None:
        commit_time = git(release, "log", "-1", "--format=%ct")
        if commit_time is None:
            raise Refused("not a git checkout: give the release's time, "
                          "SOURCE_DATE_EPOCH=<seconds since 1970>")
        given = commit_time.decode().strip()
    if not re.fullmatch(r"[0-9]+", given):
        raise Refused("SOURCE_DATE_EPOCH must be a whole number of seconds")
    return int(given)


def run(release):
    version = release.settings.version
    if version is None:
        version = tagged_version(release)
    release.set_version(version, release_time(release))
