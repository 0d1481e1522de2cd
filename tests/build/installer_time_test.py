"""The .msi records the release's time, however long making it takes."""

import os
import shutil
import subprocess
import unittest

from agent_testing import CONFIG, work_dir


class InstallerTime(unittest.TestCase):
    """wixl writes the time it runs into the package's summary information.
    Two builds of the same .msi, one of them with wixl a second and more
    late to start (as on a loaded machine, or one that starts near the end
    of a second), must give the same package. It configures and builds the
    Windows agent again."""

    needs = {"windows"}
    timeout = 900

    def make_installer(self, build, wixl):
        source = CONFIG["source_dir"]
        environment = {**os.environ, "SOURCE_DATE_EPOCH": "1797421247"}

        def run(*command):
            done = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL,
                                  env=environment, check=False)
            self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace")[-3000:])

        run("cmake", "-G", "Ninja", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
            "-DBUILD_TESTING=OFF", "-DQUORVANE_TARGET=windows", "-DQUORVANE_VERSION=1.2.3",
            "-DQUORVANE_WIXL=" + wixl,
            "--toolchain", os.path.join(source, "cmake", "toolchain-mingw-w64-x86_64.cmake"))
        run("cmake", "--build", build, "--target", "installers")
        return os.path.join(build, "installer", "quorvane-agent-1.2.3-windows-x86_64.msi")

    @staticmethod
    def summary(msi):
        return subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True,
                              check=False).stdout

    def test_a_late_wixl_writes_the_same_package(self):
        folder = work_dir("installer-time")
        late = os.path.join(folder, "late-wixl")
        with open(late, "w", encoding="ascii") as script:
            script.write("#!/bin/sh\nsleep 1.5\nexec %s \"$@\"\n" % shutil.which("wixl"))
        os.chmod(late, 0o755)
        on_time = self.make_installer(os.path.join(folder, "on-time"), shutil.which("wixl"))
        made_late = self.make_installer(os.path.join(folder, "late"), late)
        with open(on_time, "rb") as first, open(made_late, "rb") as second:
            same = first.read() == second.read()
        self.assertTrue(same, "the summary information, on time and late:\n%s\n%s"
                        % (self.summary(on_time), self.summary(made_late)))
