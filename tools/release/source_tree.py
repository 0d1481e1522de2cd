"""The tree a release is made from: a git checkout of its own, or a
release's source archive unpacked, whose release.json says what git would
(see stages/source_archive.py)."""

import os

import tool

RELEASE_JSON = "release.json"


def git(tree, *arguments):
    """What git prints in `tree`, or None when it fails."""
    return tool.output(["git", *arguments], cwd=tree)


def is_checkout(tree):
    """Whether `tree` is a git checkout of its own with a commit, not a
    folder inside some other checkout."""
    top = git(tree, "rev-parse", "--show-toplevel")
    return bool(top) and os.path.realpath(top.decode().strip()) == os.path.realpath(
        tree) and git(tree, "rev-parse", "--verify", "-q", "HEAD") is not None
