"""Building the agent with a version of one's own."""

import os
import subprocess
import unittest

from agent_testing import CONFIG, work_dir

class BuildTimeVersion(unittest.TestCase):
    """QUORVANE_VERSION reaches the banner byte for byte, however odd. It
    configures and builds the agent again: once, on the build machine, is
    enough."""

    needs = {"linux", "host", "shipped"}
    timeout = 1800
    processors = 2  # it builds, with JOBS

    # CMake's own -D parsing trims trailing white space, so the text ends
    # in something else; everything else here is fair game.
    ODD_VERSION = (b' lead "quoted" \'single\' back\\slash ;semi;colons $dollar ${NAME} $(sub)'
                   b' `tick` %s %d %% #hash @at@ <less>&\r\nsecond line \xc3\xa9\xf0\x9f\x98\x80'
                   b' \xc0\xaf\xff end')

    def configure(self, build, *definitions):
        command = ["cmake", "-G", "Ninja", "-S", CONFIG["source_dir"], "-B", build,
                   "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF", *definitions]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "quorvane-agent"], check=True,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        return subprocess.run([os.path.join(build, "quorvane-agent")], capture_output=True,
                              check=False)

    def test_odd_text_survives_configuring_again(self):
        build = work_dir("build-time-version")
        steps = [
            ("given", [b"-DQUORVANE_VERSION=" + self.ODD_VERSION], self.ODD_VERSION),
            # The cache file cannot hold the line feed; the build must still.
            ("configured again", [], self.ODD_VERSION),
            ("changed to empty", [b"-DQUORVANE_VERSION="], b""),
            ("changed back to dev", [b"-DQUORVANE_VERSION=dev"], b"dev"),
        ]
        for step, definitions, version in steps:
            with self.subTest(step=step):
                result = self.configure(build, *definitions)
                self.assertEqual(result.stdout, b"Quorvane Agent " + version + b"\n")
                self.assertEqual(result.returncode, 0)
