"""Packing each target: CPack's archives and packages, and the target's
installers (the .msi), into dist/. Each package a version cannot be is
said on a line of its own."""

import glob
import os
import shutil

KINDS = {".tar.gz": "archive", ".zip": "archive", ".deb": "deb", ".rpm": "rpm", ".msi": "msi"}


def kind_of(name):
    return next(kind for suffix, kind in KINDS.items() if name.endswith(suffix))


def run(release):
    for build in release.builds:
        preset = "release-" + build.row.preset
        release.run(["cpack", "--preset", preset], "packing for " + build.row.preset,
                    log=build.log)
        release.run(["cmake", "--build", "--preset", preset, "--target", "installers"],
                    "the installers of " + build.row.preset, log=build.log)
        made = sorted(glob.glob(os.path.join(build.folder, "installer", "*.msi")))
        with open(os.path.join(build.folder, "packages-skipped.txt"), encoding="utf-8") as skipped:
            print(skipped.read(), end="", flush=True)
        made += sorted(glob.glob(os.path.join(build.folder, "packages", "quorvane-agent[-_]*")))
        for path in made:
            copy = os.path.join(release.dist, os.path.basename(path))
            shutil.copyfile(path, copy)
            shutil.copymode(path, copy)
            release.add(copy, kind_of(copy), build.row)
