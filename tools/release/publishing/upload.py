"""The new tree, uploaded (rsync to a folder, PUTs to a bucket: the
destination's put) in an order that never shows a client an index whose
files are not there yet:

  1. the release's downloads, the packages, the keyring
  2. the indexes by hash, and the yum metadata (unique names)
  3. the plain indexes (clients that do not fetch by hash)
  4. Release and Release.gpg (apt reads InRelease)
  5. InRelease, which names everything else, one file that is whole at
     once; repomd.xml and its signature, one after the other (dnf reads
     them as two files: a client that reads the one just before and the
     other just after that instant fails once, and reads the next time)

then what the publish owns there and nothing kept names any more is
removed: packages that no kept index generation lists (a version DROP=
took out), generations older than those kept, what rsync left of an
upload it did not finish. Nothing else at the destination is touched.
The new tree holds the indexes and the release's files; the packages
served already stay where they are, named by its indexes. Each step is
whole files put into place at its end (--delay-updates); a publish that
is stopped at any point leaves the old generation working, and the next
one completes it.

Before each step, and before anything is removed, the lock must still be
held; before the files that sign or name the rest (4 and 5) go up, those
served must still be the ones this publish read: otherwise another
publish ran meanwhile, and this one stops."""

import os

from checksums import files_under
from publishing.upload_progress import UploadProgress
from repository_index import GENERATIONS_KEPT
from repository_layout import (APT_TOP_FILES, BY_HASH, INDEX, PACKAGE, RSYNC_TEMPORARY,
                               SIGNATURE, TOP_INDEX, YUM, in_release, role, top_files)
from repository_reader import generation_names, package_entries
from tool import Refused

STEPS = 5
FIRST_TOP_STEP = 4


def phase(path):
    """The upload step (1 to 5) of a file of the new tree."""
    found = role(path)
    if found.kind in (TOP_INDEX, SIGNATURE):
        # apt reads InRelease, which names everything: the plain Release
        # and its signature go up before it.
        return 5 if found.repository == YUM or os.path.basename(path) == "InRelease" else 4
    if found.generation:
        return 2
    if found.kind == INDEX:
        return 3
    return 1


def generation_group(tree, path):
    """Which index `path` of `tree` is a generation of: (its folder, and
    for apt whether it is compressed, for yum its kind of metadata); None
    for a file that is no index generation."""
    found = role(path)
    if not found.generation:
        return None
    folder, name = os.path.split(path)
    if found.kind == BY_HASH:
        with open(os.path.join(tree, path), "rb") as index:
            return folder, index.read(2) == b"\x1f\x8b"
    return folder, name.split("-", 1)[1]


def prune_generations(new):
    """Keeps each index's newest GENERATIONS_KEPT generations in the new
    tree: the one its InRelease or repomd.xml names, then the latest
    written. The files of older ones are taken out of the new tree (and so
    removed at the destination)."""
    tops = ""
    for path in files_under(new):
        if os.path.basename(path) in ("InRelease", "repomd.xml"):
            with open(os.path.join(new, path), "rb") as top:
                tops += top.read().decode("utf-8", "replace")
    groups = {}
    for path in files_under(new):
        group = generation_group(new, path)
        if group:
            groups.setdefault(group, []).append(path)
    for paths in groups.values():
        paths.sort(key=lambda path: (os.path.basename(path) not in tops,
                                     -os.stat(os.path.join(new, path)).st_mtime_ns, path))
        for path in paths[GENERATIONS_KEPT:]:
            os.remove(os.path.join(new, path))


def named_packages(new):
    """Every package an index of the new tree names, in any generation it
    keeps: apt's by hash and plain, yum's primary metadata."""
    named = set()
    for path in files_under(new):
        if role(path).kind == INDEX and os.path.basename(path) == "Packages":
            with open(os.path.join(new, path), encoding="utf-8", errors="replace") as index:
                named |= set(package_entries(index.read()))
        else:
            named |= set(generation_names(new, path) or ())
    return named


def unchanged_tops(publication):
    """Refuses when the files that sign or name the rest are not, at the
    destination, those this publish read at its start."""
    destination, picture = publication.destination, publication.picture
    if destination.checksums(top_files()) != picture.tops:
        raise Refused("another publish changed %s meanwhile; run make publish again"
                      % destination.text)


def removal_order(path):
    """Packages first, then index generations, then rsync's leftovers: a
    removal cut short leaves no package that no kept generation names."""
    kind = role(path).kind
    return (2 if kind == RSYNC_TEMPORARY else 0 if kind == PACKAGE else 1), path


def run(publication):
    new, destination, picture = publication.new_tree, publication.destination, \
        publication.picture
    prune_generations(new)
    named = named_packages(new)
    for path in files_under(new):
        if role(path).kind == PACKAGE and path not in named:
            os.remove(os.path.join(new, path))
    listed = files_under(new)
    progress = publication.upload_progress = UploadProgress(publication, new, listed)
    try:
        for step in range(1, STEPS + 1):
            destination.still_locked()
            if step == FIRST_TOP_STEP:
                unchanged_tops(publication)
            files = [path for path in listed if phase(path) == step]
            if not files:
                continue
            progress.begin(files)
            destination.put(new, files, step, progress)
        progress.done()
    finally:
        progress.finish()
    # What the publish owns there that the new tree neither holds nor names.
    kept = set(listed) | named
    gone = sorted((path for path in picture.owned if path not in kept), key=removal_order)
    removed = held_for_caches(publication, gone)
    if removed:
        destination.still_locked()
        destination.remove(removed)
    publication.removed = removed
    publication.held_back = len(gone) - len(removed)


def held_for_caches(publication, gone):
    """Of `gone`, what may go now. Behind caches (the destination's
    removal_hold, in seconds), a client may be handed the indexes read at
    the start for that long after they were replaced, and then asks for
    what they name: that stays for a later publish, and all stays until
    those indexes have been served that long themselves."""
    hold = publication.destination.removal_hold
    if not hold:
        return gone
    age = publication.destination.tops_age(top_files())
    if age is not None and age < hold:
        return []
    named_at_start = ""
    for path in publication.picture.tops:
        with open(os.path.join(publication.served_tree, path), "rb") as top:
            named_at_start += top.read().decode("utf-8", "replace")
    return [path for path in gone if path not in publication.picture.named and
            os.path.basename(path) not in named_at_start]


def tops(publication):
    """make refresh: the Release, Release.gpg and InRelease of each channel
    signed anew, alone, as steps 4 and 5 put them, after the same checks."""
    files = sorted(os.path.join(os.path.dirname(in_release(channel)), name)
                   for channel in publication.signed for name in APT_TOP_FILES)
    # Told as the publish's upload is: the destination reports to it.
    progress = publication.upload_progress = UploadProgress(publication, publication.new_tree,
                                                            files)
    try:
        for step in (FIRST_TOP_STEP, STEPS):
            publication.destination.still_locked()
            if step == FIRST_TOP_STEP:
                unchanged_tops(publication)
            step_files = [path for path in files if phase(path) == step]
            progress.begin(step_files)
            publication.destination.put(publication.new_tree, step_files, step, progress)
        progress.done()
    finally:
        progress.finish()
