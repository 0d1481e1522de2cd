"""The temporary folder of a release program: private to its user (0700),
in memory-backed storage where the system has it ($XDG_RUNTIME_DIR, else
/dev/shm, else the temporary folder), so that the secrets a program puts
there (an imported OpenPGP key, its agent's sockets) never reach a disk,
and gone when the machine stops. The program that owns a folder holds a
lock (flock) on its lock file for as long as it runs: the kernel lets it
go when the program ends, however it ends, and any process that sees the
folder can test it, whatever PID namespace each is in (a container sharing
/dev/shm, unshare --pid), which a pid cannot tell. A folder that no one
holds (its program killed, so it could not clean up) is removed by the
next program of the same user, its agents stopped first; one without a
lock file (an earlier version's program's, which may be running still, or
one killed as it made its folder) only once the machine has started again
since."""

import fcntl
import os
import shutil
import subprocess
import tempfile

# The file that names the owning process, "<pid> <start>": for people, and
# for the programs of earlier versions, which keep a folder whose owner
# runs in their PID namespace and read no lock.
OWNER = "owner"
# The file whose lock the owner holds: there only once held.
LOCK = "lock"
PREFIXES = ("quorvane-release-", "quorvane-publish-", "quorvane-refresh-", "quorvane-verify-")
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



def pid_namespace():
    """This process's PID namespace (as /proc names it), or "" where it
    cannot be read: a pid means a process only within its namespace."""
    try:
        return os.readlink("/proc/self/ns/pid")
    except OSError:
        return ""

# The open lock files of this process's folders: each holds its lock until
# its folder is removed or the process ends. Opened close-on-exec (as
# Python opens every file), so no tool the program starts holds it: a tool
# left running by a killed program keeps no folder from the sweep.
HELD = {}


def make(prefix):
    """A new folder of this process, private, held by it."""
    folder = tempfile.mkdtemp(prefix=prefix, dir=base())  # mode 0700
    with open(os.path.join(folder, OWNER), "w", encoding="ascii") as owner:
        owner.write("%d %s\n" % (os.getpid(), started(os.getpid())))
    # Locked before it has its name: a lock file that no one holds is one
    # whose owner is gone.
    held = open(os.path.join(folder, LOCK + ".new"), "wb")  # pylint: disable=consider-using-with
    fcntl.flock(held, fcntl.LOCK_EX)
    os.rename(os.path.join(folder, LOCK + ".new"), os.path.join(folder, LOCK))
    HELD[folder] = held
    return folder


def boot_time():
    """When this machine started (seconds since 1970)."""
    with open("/proc/stat", "rb") as stat:
        for line in stat:
            if line.startswith(b"btime "):
                return int(line.split()[1])
    return 0


def owner_gone(folder):
    """Whether the program that made `folder` is certainly gone: no one
    holds the lock of its lock file; or, without one, the folder was last
    changed before this machine started."""
    try:
        with open(os.path.join(folder, LOCK), "rb") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return False
            return True
    except OSError:
        pass  # no lock file: an earlier version's folder, or one being made
    try:
        return os.stat(folder).st_mtime < boot_time()
    except OSError:
        return False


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
    """The folder gone, its agents stopped first (and, if it is this
    process's, let go)."""
    stop_agents(folder)
    shutil.rmtree(folder, ignore_errors=True)
    held = HELD.pop(folder, None)
    if held:
        held.close()


def left_behind():
    """The folders of this user's release programs whose owner is
    certainly gone."""
    found = []
    for where in {base(), tempfile.gettempdir()}:
        try:
            names = sorted(os.listdir(where))
        except OSError:
            continue
        for name in names:
            path = os.path.join(where, name)
            try:
                ours = name.startswith(PREFIXES) and os.path.isdir(path) and \
                    not os.path.islink(path) and os.stat(path).st_uid == os.getuid()
            except OSError:
                continue  # removed this instant, by another program's sweep
            if ours and owner_gone(path):
                found.append(path)
    return found


def remove_left_behind():
    """Removes the folders of this user's programs whose owner is certainly
    gone, their agents stopped first; returns them."""
    left = left_behind()
    for folder in left:
        remove(folder)
    return left
