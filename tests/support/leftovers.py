"""A test run's own temporary folder, made before its first test and taken
away, with whatever its tests started and left running, after its last,
passed or failed: so that a run leaves nothing in the system's temporary
folder, and no agent running.

  leftovers.py start FOLDER       FOLDER made, empty (the tests' TMPDIR)
  leftovers.py end FOLDER WORK    every gpg-agent, ssh-agent and the like
                                  whose command line names FOLDER or WORK
                                  (dnf's, in its caches below WORK, and the
                                  tests' own) stopped; the folders of the
                                  release programs that the tests killed
                                  removed (those that no one holds, as
                                  the programs themselves remove them:
                                  work_folder.py); FOLDER removed"""

import os
import shutil
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "tools", "release"))
import work_folder  # noqa: E402 pylint: disable=wrong-import-position

AGENTS = (b"gpg-agent", b"ssh-agent", b"keyboxd", b"scdaemon", b"dirmngr")
STOP_SECONDS = 5


def agents_of(folders):
    """The pids of this user's agents whose command line names one of
    `folders`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat("/proc/" + pid).st_uid != os.getuid():
                continue
            with open("/proc/%s/cmdline" % pid, "rb") as read:
                command = read.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(command[0]) in AGENTS and \
                any(os.fsencode(folder) in word for word in command for folder in folders):
            found.append(int(pid))
    return found


def stop_agents(folders):
    """Stops this user's agents whose command line names one of `folders`:
    asked first, then killed."""
    for number in (signal.SIGTERM, signal.SIGKILL):
        for pid in agents_of(folders):
            try:
                os.kill(pid, number)
            except OSError:
                pass
        deadline = time.monotonic() + STOP_SECONDS
        while agents_of(folders) and time.monotonic() < deadline:
            time.sleep(0.1)


def end(folder, work):
    stop_agents((folder, work))
    work_folder.remove_left_behind()
    shutil.rmtree(folder, ignore_errors=True)
    left = agents_of((folder, work))
    if left:
        sys.exit("agents still running: %s" % left)


def main(arguments):
    if arguments[:1] == ["start"] and len(arguments) == 2:
        shutil.rmtree(arguments[1], ignore_errors=True)
        os.makedirs(arguments[1], mode=0o700)
    elif arguments[:1] == ["end"] and len(arguments) == 3:
        end(*arguments[1:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
