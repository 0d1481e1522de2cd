"""make release and make publish stopped by the signals users send: a
closed terminal or a dropped ssh session (SIGHUP), Ctrl-C (SIGINT), kill
(SIGTERM), to the whole process group as a terminal sends them or to the
program alone. Each ends within seconds with 128 + the signal's number;
no tool of it goes on, and neither its private folder, with the imported
secret key, nor an agent it started is left. A publish killed outright
(SIGKILL) cannot clean up: the next program of the user does."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from agent_testing import CONFIG, work_dir
from publish_test import published_once, rsync_wrapper, snapshot
from releasing import (clone, make_release, release_checkout, release_key, release_keys,
                       released_dist, VERSIONS)

# How long a stopped program may take to end, its cleanup done.
ENDS_WITHIN_SECONDS = 20
PASSWORD = "an Authenticode password given in the environment"


def processes():
    """{pid: (session, command line)} of every process that runs (not of
    those that ended and wait to be reaped: this machine's init may take
    its time over orphans)."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid, "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
            if fields[0] in (b"Z", b"X"):
                continue
            session = int(fields[3])
            with open("/proc/%s/cmdline" % pid, "rb") as read:
                command = read.read().replace(b"\0", b" ")
        except (OSError, IndexError, ValueError):
            continue
        found[int(pid)] = (session, command)
    return found


def folders_of(pid):
    """The private folders (work_folder.py) that the process `pid` owns."""
    # pylint: disable=import-outside-toplevel (the release programs' own module)
    import work_folder
    found = []
    for where in {work_folder.base()}:
        for name in os.listdir(where):
            owner = os.path.join(where, name, work_folder.OWNER)
            try:
                with open(owner, encoding="ascii") as named:
                    if named.read().split()[0] == str(pid):
                        found.append(os.path.join(where, name))
            except (OSError, IndexError):
                continue
    return found


class Stopping:
    def started(self, arguments, environment, cwd):
        """make, in a session of its own, with its standard error read as
        it goes."""
        return subprocess.Popen(["make", "--no-print-directory", *arguments], cwd=cwd,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, start_new_session=True, env={
                                    **{k: v for k, v in os.environ.items()
                                       if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")},
                                    **environment})

    def wait_for_line(self, running, pattern, said):
        """Reads standard error until a line matches `pattern`."""
        for line in iter(running.stderr.readline, b""):
            said.append(line)
            if re.search(pattern, line.decode(errors="replace")):
                return
        self.fail("ended before %r: %s" % (pattern, b"".join(said)[-3000:]))

    def program_of(self, running, script):
        """The pid of the release program make started, and its folders."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            for pid, (session, command) in processes().items():
                if session == running.pid and script in command:
                    folders = folders_of(pid)
                    if folders:
                        return pid, folders
            time.sleep(0.1)
        self.fail("no %s below make" % script.decode())

    def assert_stopped(self, running, number, group, script, said):
        """Sends `number` to make's group (or the program alone); then make
        ends within seconds, and nothing of the program is left."""
        pid, folders = self.program_of(running, script)
        agents = [other for other, (_, command) in processes().items()
                  if any(folder.encode() in command for folder in folders)]
        sent = time.monotonic()
        if group:
            os.killpg(running.pid, number)
        else:
            os.kill(pid, number)
        try:
            said.append(running.stderr.read())
            running.wait(ENDS_WITHIN_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(running.pid, signal.SIGKILL)
            running.wait()
            self.fail("still running %d s after the signal" % ENDS_WITHIN_SECONDS)
        self.assertLess(time.monotonic() - sent, ENDS_WITHIN_SECONDS)
        self.assertNotEqual(running.returncode, 0)
        if not group:
            # make says the program's status: 128 + the signal's number.
            self.assertIn(b"Error %d" % (128 + number), b"".join(said))
        time.sleep(0.5)  # what the session's processes were told takes its moment
        left = {other: command for other, (session, command) in processes().items()
                if session == running.pid or other in agents or
                any(folder.encode() in command for folder in folders)}
        self.assertEqual(left, {})
        for folder in folders:
            self.assertFalse(os.path.exists(folder), folder)


class StoppedRelease(Stopping, unittest.TestCase):
    """make release of 1.2.4 in a clone of its own, signed with keys from
    files and a password in the environment, stopped during the build
    (cold, then built already) and during the Authenticode signing."""

    needs = {"windows"}
    uses = {"releases"}
    processors = 2  # make release, with JOBS
    timeout = 900

    def test_stopped(self):
        path = clone(release_checkout(), "stopped-release")
        keys = release_keys()
        arguments = ["release", "SIGNING_KEY=" + os.path.join(keys, "release_key"),
                     "AUTHENTICODE_PKCS12=" + os.path.join(keys, "signer.p12"),
                     "OPENPGP_KEY=" + os.path.join(keys, "openpgp.asc")]
        with open(os.path.join(keys, "password"), encoding="utf-8") as password:
            environment = {"QUORVANE_AUTHENTICODE_PASSWORD": password.read().strip()}
        for case, number, group, stage in (
                ("SIGHUP to the group, during the build", signal.SIGHUP, True,
                 "building each target$"),
                ("SIGINT to the group, during the signing", signal.SIGINT, True,
                 "Authenticode on the Windows executables$"),
                ("SIGTERM to the program alone, during the build", signal.SIGTERM, False,
                 "building each target$")):
            with self.subTest(case=case):
                if "signing" in case:
                    # Built once, whole: the signing comes seconds after.
                    built = make_release(path, "release", *arguments[1:],
                                         environment=environment)
                    self.assertEqual(built.returncode, 0, built.stderr[-3000:])
                said = []
                running = self.started(arguments, environment, path)
                self.wait_for_line(running, r"\] " + stage, said)
                self.assert_stopped(running, number, group, b"tools/release/release.py", said)
        for base, _, names in os.walk(os.path.join(path, "build")):
            for name in names:
                if os.path.isfile(os.path.join(base, name)) and \
                        not os.path.islink(os.path.join(base, name)):
                    with open(os.path.join(base, name), "rb") as written:
                        self.assertNotIn(environment["QUORVANE_AUTHENTICODE_PASSWORD"].encode(),
                                         written.read(), os.path.join(base, name))


class StoppedPublish(Stopping, unittest.TestCase):
    """make publish stopped during its upload by each signal: the
    destination stays as it was served, the lock is let go, and the next
    publish completes it."""

    needs = {"windows"}
    uses = {"releases", "published"}
    timeout = 900

    def test_stopped(self):
        site = work_dir("stopped-publish-site")
        shutil.copytree(published_once(), site, symlinks=True, dirs_exist_ok=True)
        served = snapshot(site)
        wrapper = rsync_wrapper(work_dir("stopped-publish-rsync"))
        for number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal.Signals(number).name):
                pause = work_dir("stopped-publish-pauses-%d" % number)
                said = []
                running = self.started(
                    ["publish", "RELEASE=" + released_dist(VERSIONS[1]), "DESTINATION=" + site,
                     "OPENPGP_KEY=" + release_key()],
                    {"PATH": wrapper + os.pathsep + os.environ["PATH"], "PAUSE_DIR": pause,
                     "PAUSE_STEPS": "1"}, CONFIG["source_dir"])
                deadline = time.monotonic() + 300
                while not os.path.exists(os.path.join(pause, "step-1")):
                    self.assertIsNone(running.poll(), b"".join(said))
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                self.assert_stopped(running, number, True, b"tools/release/publish.py", said)
                # Clients still read what was served: no index changed.
                self.assertEqual({path: state for path, state in snapshot(site).items()
                                  if "/dists/" in path or "/repodata/" in path},
                                 {path: state for path, state in served.items()
                                  if "/dists/" in path or "/repodata/" in path})
        done = make_release(CONFIG["source_dir"], "RELEASE=" + released_dist(VERSIONS[1]),
                            "DESTINATION=" + site, "OPENPGP_KEY=" + release_key(),
                            target="publish")
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        self.assertRegex(done.stdout.decode(), r"(?m)^apt stable: published anew; serves "
                                               r"1\.2\.3, 1\.2\.4$")
