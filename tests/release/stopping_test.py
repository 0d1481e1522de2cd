"""make release and make publish stopped by the signals users send: a
closed terminal or a dropped ssh session (SIGHUP), Ctrl-C (SIGINT), kill
(SIGTERM), to the whole process group as a terminal sends them or to the
program alone. Each ends within seconds with 128 + the signal's number;
no tool of it goes on, and neither its private folder, with the imported
secret key, nor an agent it started is left. A publish killed outright
(SIGKILL) cannot clean up: the next program of the user does."""

import os
import shutil
import signal
import subprocess
import time
import unittest

from agent_testing import CONFIG, work_dir
from publish_test import published_once, rsync_wrapper, snapshot
from releasing import Make, make_release, release_key, released_dist, VERSIONS

# How long a stopped program may take to end, its cleanup done.
ENDS_WITHIN_SECONDS = 20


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
    """What the groups that stop a release program share (ReleaseRefusals
    stops make release in its clone, whose builds are made by then)."""

    def started(self, arguments, environment, cwd):
        """make, in a session of its own, what it says read as it goes
        (releasing.Make); ended, with all it started, as the test ends."""
        running = Make(cwd, *arguments, environment=environment)
        self.addCleanup(running.end)
        return running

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
        self.fail("no %s below make: %s" % (script.decode(), running))

    def assert_stopped(self, running, number, group, script):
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
            running.process.wait(ENDS_WITHIN_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("still running %d s after the signal: %s" % (ENDS_WITHIN_SECONDS, running))
        done = running.finished()  # what it said to the end of its output
        self.assertLess(time.monotonic() - sent, ENDS_WITHIN_SECONDS)
        self.assertNotEqual(done.returncode, 0)
        # The program says so, on a line of its own, and what to do next.
        program = os.path.basename(script.decode())[:-len(".py")]
        self.assertRegex(done.stderr.decode(errors="replace"),
                         r"(?m)^make %s: stopped by %s: .*run make %s again"
                         % (program, signal.Signals(number).name, program))
        if not group:
            # make says the program's status: 128 + the signal's number.
            self.assertIn(b"Error %d" % (128 + number), done.stderr)
        time.sleep(0.5)  # what the session's processes were told takes its moment
        left = {other: command for other, (session, command) in processes().items()
                if session == running.pid or other in agents or
                any(folder.encode() in command for folder in folders)}
        self.assertEqual(left, {})
        for folder in folders:
            self.assertFalse(os.path.exists(folder), folder)
        return done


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
                running = self.started(
                    ["publish", "RELEASE=" + released_dist(VERSIONS[1]), "DESTINATION=" + site,
                     "OPENPGP_KEY=" + release_key()],
                    {"PATH": wrapper + os.pathsep + os.environ["PATH"], "PAUSE_DIR": pause,
                     "PAUSE_STEPS": "1"}, CONFIG["source_dir"])
                running.wait_for(lambda: os.path.exists(os.path.join(pause, "step-1")),
                                 "the publish's step 1")
                done = self.assert_stopped(running, number, True, b"tools/release/publish.py")
                self.assertIn(b"run make publish again: it completes", done.stderr)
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
