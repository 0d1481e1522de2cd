#!/usr/bin/env python3
"""make publish: a released dist/ put live, merged into what a web server
serves (and its image pushed to a registry), without ever showing a
machine that is updating a repository it cannot read. RELEASING.md says
how; settings.py what it is given.

It refuses, on one line and with nothing written at the destination, a
release or a served tree that its keys do not vouch for, or a new tree
that would lose a package or does not read back whole. Run again after
it stopped at any point, it completes; run again with nothing new, it
changes nothing."""

import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))

# pylint: disable=wrong-import-position
import package_versions  # noqa: E402
from context import main  # noqa: E402
from publishing import (check, given, image_signatures, indexes, keys, merge,  # noqa: E402
                        registry, release, rollout, served, upload)
from publishing.publication import Publication  # noqa: E402
from repository_layout import RELEASES  # noqa: E402
from settings import PublishSettings  # noqa: E402

STAGES = (
    ("what the publish is given", given.run),
    ("the release, read with its keyring", release.run),
    ("the keys, the release's", keys.run),
    ("the image and its tags", registry.check),
    ("the destination's lock", served.lock),
    ("what the destination serves, read with the release's keyring", served.run),
    ("what each channel and tag serves, decided, and the release merged in", merge.run),
    ("the image's tags, the floating ones for the highest whole release", registry.choose),
    ("the indexes of the channels that changed, signed", indexes.run),
    ("the image's signatures, for every tag", image_signatures.run),
    ("the new tree, checked before upload", check.run),
    ("the upload, in order, and what is no longer served removed", upload.run),
    ("the image, to the registry", registry.run),
    ("the image's tags read back as machines read them", image_signatures.read_back),
)


def report(publication):
    """A line per channel, and per registry tag."""
    for kind in sorted(publication.published):
        for channel, found in sorted(publication.published[kind].items()):
            # In version order, as apt and rpm have them.
            versions = package_versions.in_order({version for name, version
                                                  in found.versions.values()
                                                  if name == "quorvane-agent"})
            state = "published anew" if (kind, channel) in publication.changed else "unchanged"
            print("%s %s: %s; serves %s%s" % (kind, channel, state,
                                              ", ".join(versions) or "nothing",
                                              rollout.said(publication, kind, channel)))
    print("%s/%s: %s" % (RELEASES, publication.version, "unchanged" if publication.downloads_served
                         else "published"))
    if publication.removed:
        print("removed %d files that no kept index names any more (%s names them)"
              % (len(publication.removed), os.path.relpath(publication.log, publication.tree)))
    if publication.held_back:
        print("kept %d files that no kept index names any more, for caches that may still "
              "hand out the indexes that named them: a publish %d s or more after this one "
              "removes them" % (publication.held_back, publication.destination.removal_hold))
    with open(publication.log, "ab") as log:
        log.write(b"store: %s\n" % publication.destination.usage().encode())
    for line in publication.lines:
        print(line)
    for line in indexes.due(publication):
        print(line)


if __name__ == "__main__":
    sys.exit(main(lambda work: Publication(PublishSettings(), work),
                  [*STAGES, ("what it published", report)], "quorvane-publish-"))
