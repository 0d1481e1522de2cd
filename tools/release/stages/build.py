"""Building each target of targets.txt in its release preset, two at a
time, with the packages' changelogs the changelog stage wrote; each
target's log is build/release-<preset>.log. A build configured for the
same version, time and changelogs is not configured again: CMake itself
configures again when the build's own files change."""

import glob
import os
import shutil

import targets
from context import Build, side_by_side


def configure(release, build, preset):
    """cmake --preset, unless this very configure was the folder's last:
    its stamp holds the command, the version, the release's time (the
    installer takes it when configured) and the cache file's time, which
    any other configure changes."""
    stamp = os.path.join(build.folder, "release-configured")
    cache = os.path.join(build.folder, "CMakeCache.txt")
    command = ["cmake", "-C", "cmake/ReleaseVersion.cmake", "--preset", preset,
               "-DQUORVANE_CHANGELOG_DIR=" + release.changelogs]
    settings = b"\0".join([*(os.fsencode(word) for word in command), release.version,
                           str(release.time).encode()])

    def configured():
        return b"%s\0%d" % (settings, os.stat(cache).st_mtime_ns)

    if os.path.isfile(cache) and os.path.isfile(stamp):
        with open(stamp, "rb") as last:
            if last.read() == configured():
                return
    if os.path.exists(stamp):
        os.remove(stamp)
    release.run(command, "the %s build" % build.row.preset, log=build.log)
    with open(stamp, "wb") as last:
        last.write(configured())


def build_one(release, row):
    build = Build(row)
    preset = "release-" + row.preset
    # Nothing packed by an earlier release is taken for this one's. The
    # installer folder holds the build's own sources of the .msi too.
    shutil.rmtree(os.path.join(build.folder, "packages"), ignore_errors=True)
    for installer in glob.glob(os.path.join(build.folder, "installer", "*.msi")):
        os.remove(installer)
    # Linked afresh each time, so that what is signed is what was built.
    if os.path.exists(build.executable):
        os.remove(build.executable)
    with open(build.log, "wb"):
        pass
    configure(release, build, preset)
    release.run(["cmake", "--build", "--preset", preset, "--parallel", release.settings.jobs],
                "the %s build" % row.preset, log=build.log)
    return build


def run(release):
    release.builds.extend(side_by_side(lambda row: build_one(release, row), targets.targets()))
