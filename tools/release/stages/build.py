"""Building each target of targets.txt in its release preset, in the
table's order, with the packages' changelogs the changelog stage wrote;
each target's log is build/release-<preset>.log."""

import os
import shutil

import targets
from context import Build


def run(release):
    for row in targets.targets():
        build = Build(row)
        preset = "release-" + row.preset
        for folder in ("packages", "installer"):
            shutil.rmtree(os.path.join(build.folder, folder), ignore_errors=True)
        # Linked afresh each time, so that what is signed is what was built.
        if os.path.exists(build.executable):
            os.remove(build.executable)
        with open(build.log, "wb"):
            pass
        what = "the %s build" % row.preset
        release.run(["cmake", "-C", "cmake/ReleaseVersion.cmake", "--preset", preset,
                     "-DQUORVANE_CHANGELOG_DIR=" + release.changelogs], what, log=build.log)
        release.run(["cmake", "--build", "--preset", preset, "--parallel",
                     release.settings.jobs], what, log=build.log)
        release.builds.append(build)
