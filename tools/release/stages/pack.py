"""Packing each target, two at a time: CPack's archives and packages, and
the target's installers (the .msi), into dist/. Each package a version
cannot be is said on a line of its own, in the table's order."""

import glob
import os
import shutil

from context import side_by_side

KINDS = {".tar.gz": "archive", ".zip": "archive", ".deb": "deb", ".rpm": "rpm", ".msi": "msi"}


def kind_of(name):
    return next(kind for suffix, kind in KINDS.items() if name.endswith(suffix))


def pack_one(release, build):
    """Packs `build`; returns what it made and what it could not."""
    preset = "release-" + build.row.preset
    release.run(["cpack", "--preset", preset], "packing for " + build.row.preset, log=build.log)
    release.run(["cmake", "--build", "--preset", preset, "--target", "installers"],
                "the installers of " + build.row.preset, log=build.log)
    made = sorted(glob.glob(os.path.join(build.folder, "installer", "*.msi")))
    with open(os.path.join(build.folder, "packages-skipped.txt"), encoding="utf-8") as skipped:
        not_made = skipped.read()
    made += sorted(glob.glob(os.path.join(build.folder, "packages", "quorvane-agent[-_]*")))
    return made, not_made


def run(release):
    packed = side_by_side(lambda build: pack_one(release, build), release.builds)
    for build, (made, not_made) in zip(release.builds, packed):
        for line in not_made.splitlines():
            release.say(line)
        for path in made:
            copy = os.path.join(release.dist, os.path.basename(path))
            shutil.copyfile(path, copy)
            shutil.copymode(path, copy)
            release.add(copy, kind_of(copy), build.row)
