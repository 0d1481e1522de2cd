"""The temporary folder of a release program: private to its user (0700),
in memory-backed storage where the system has it ($XDG_RUNTIME_DIR, else
/dev/shm, else the temporary folder), so that the secrets a program puts
there (an imported OpenPGP key, its agent's sockets) never reach a disk,
and gone when the machine stops. Each folder names the process that owns
it; a folder whose owner is gone (killed, so it could not clean up) is
removed by the next program of the same user, its agents stopped first."""

import os
import shutil
import subprocess
import tempfile
import time

OWNER = "owner"  # the file that names the owning process
PREFIXES = ("quorvane-release-", "quorvane-publish-", "quorvane-verify-")
# How long gpgconf may take to stop an agent.
STOP_SECONDS = 10


def base():
    """Where the program's folder goes: the first of memory-backed storage
    that is there for this user, else the temporary folder."""
    for folder in (os.environ.get("XDG_RUNTIME_DIR"), "/dev/shm"):
        if folder and os.path.isdir(folder) and os.access(folder, os.W_OK | os.X_OK):
            return folder
    return tempfile.gettempdir()


def started(pid):
    """When the process `pid` started (clock ticks since boot), or None
    when there is no such process: a pid is used again, its start is not."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].split()[19].decode()
    except (OSError, IndexError):
        return None


def make(prefix):
    """A new folder of this process, private, with its owner named."""
    folder = tempfile.mkdtemp(prefix=prefix, dir=base())  # mode 0700
    with open(os.path.join(folder, OWNER), "w", encoding="ascii") as owner:
        owner.write("%d %s\n" % (os.getpid(), started(os.getpid())))
    return folder


# A folder with no owner named that is older than this was made by a
# program from before owners were named (or one killed before it named
# itself): none is still using it.
UNNAMED_SECONDS = 60


def owner_alive(folder):
    try:
        with open(os.path.join(folder, OWNER), encoding="ascii") as owner:
            pid, start = owner.read().split()
        return started(int(pid)) == start
    except (OSError, ValueError):
        # Being made this instant, or left long ago.
        try:
            return time.time() - os.stat(folder).st_mtime < UNNAMED_SECONDS
        except OSError:
            return True


def stop_agents(folder):
    """Stops the gpg-agent (and its helpers) of every GnuPG home below
    `folder`."""
    for path, folders, names in os.walk(folder):
        if "private-keys-v1.d" in folders or "pubring.kbx" in names or \
                any(name.startswith("S.gpg-agent") for name in names):
            try:
                subprocess.run(["gpgconf", "--homedir", path, "--kill", "all"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=STOP_SECONDS, check=False)
            except (OSError, subprocess.TimeoutExpired):
                pass  # the folder goes all the same


def remove(folder):
    """The folder gone, its agents stopped first."""
    stop_agents(folder)
    shutil.rmtree(folder, ignore_errors=True)


def left_behind():
    """The folders of this user's release programs whose owner is gone."""
    found = []
    for where in {base(), tempfile.gettempdir()}:
        try:
            names = sorted(os.listdir(where))
        except OSError:
            continue
        for name in names:
            path = os.path.join(where, name)
            if name.startswith(PREFIXES) and os.path.isdir(path) and \
                    not os.path.islink(path) and os.stat(path).st_uid == os.getuid() and \
                    not owner_alive(path):
                found.append(path)
    return found
