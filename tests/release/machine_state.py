"""What a test could change of this machine's own package managers, were a
command meant for a throwaway root to reach the machine's: the packages
the tests install, the keys the package managers trust, and their sources
and configuration, each by its content. Not what the machine's own
apt-get update rewrites (the lists below /var/lib/apt, the caches), nor
the records of the packages a neighbour's apt-get install adds, which no
test writes: those change while a test runs on any shared machine."""

import hashlib
import os
import subprocess

# Every file below these, by its content: sources, keyrings, configuration.
SOURCES_AND_KEYS = ("etc/apt", "usr/share/keyrings", "etc/yum.conf", "etc/yum.repos.d",
                    "etc/dnf", "etc/pki/rpm-gpg", "etc/zypp/zypp.conf", "etc/zypp/repos.d",
                    "etc/zypp/services.d", "etc/zypp/credentials.d", "var/lib/dnf")
# The keyrings of the user's own GnuPG home (not its random seed or trust
# database, which any gpg run rewrites).
GNUPG_KEYRINGS = ("pubring.kbx", "pubring.gpg", "trustedkeys.kbx", "trustedkeys.gpg",
                  "secring.gpg", "private-keys-v1.d")
# The packages the tests install.
PACKAGES = "quorvane-*"
# Where rpm keeps its database, besides where this machine's rpm says.
RPM_DATABASES = ("var/lib/rpm", "usr/lib/sysimage/rpm")
TIMEOUT = 60


def contents(path):
    """{file: its SHA-256, or a link's target} of the file `path`, or of
    every file below the folder `path`."""
    if os.path.isdir(path):
        files = [os.path.join(folder, name) for folder, _, names in os.walk(path)
                 for name in names]
    else:
        files = [path]
    found = {}
    for file in files:
        try:
            if os.path.islink(file):
                found[file] = "-> " + os.readlink(file)
            else:
                with open(file, "rb") as read:
                    found[file] = hashlib.sha256(read.read()).hexdigest()
        except FileNotFoundError:  # not there, or gone while walking: told by its absence
            continue
        except PermissionError:  # another user's (auth.conf.d's, say): what stat says
            told = os.lstat(file)
            found[file] = (told.st_size, told.st_mtime_ns, told.st_ctime_ns)
    return found


def installed_packages(root):
    """The tests' packages that dpkg has in `root`, with their versions and
    states."""
    listed = subprocess.run(["dpkg-query", "--admindir=" + os.path.join(root, "var/lib/dpkg"),
                             "--show", "--showformat=${Package} ${Version} ${db:Status-Abbrev}\n",
                             PACKAGES], stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=TIMEOUT, check=False)
    return sorted(listed.stdout.decode(errors="replace").splitlines())


def rpm_database(database):
    """What the rpm database in the folder `database` holds (its keys are
    packages too), or nothing where there is none: rpm makes an empty one
    where it finds none, which holds as little."""
    if not os.path.isdir(database) or not os.listdir(database):
        return []
    listed = subprocess.run(["rpm", "--dbpath", database, "--query", "--all", "--queryformat",
                             "%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH} %{SIGMD5}\n"],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT,
                            check=False)
    return [listed.returncode, *sorted(listed.stdout.decode(errors="replace").splitlines())]


def rpm_databases(root, home):
    databases = {os.path.join(root, folder) for folder in RPM_DATABASES}
    try:
        said = subprocess.run(["rpm", "--eval", "%_dbpath"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TIMEOUT, check=False)
        default = said.stdout.decode().strip()
        if default.startswith(os.path.expanduser("~") + "/"):  # Debian's: in the home
            databases.add(os.path.join(home, os.path.relpath(default, os.path.expanduser("~"))))
        elif default.startswith("/"):
            databases.add(os.path.join(root, default.lstrip("/")))
    except FileNotFoundError:
        pass  # no rpm here
    return {database: rpm_database(database) for database in sorted(databases)}


def machine_state(root="/", home=None):
    """What a test could change of the package managers of the machine at
    `root`, whose user's home is `home` (the user's own, by default)."""
    home = os.path.join(root, (home or os.path.expanduser("~")).lstrip("/"))
    state = {}
    for path in SOURCES_AND_KEYS:
        state.update(contents(os.path.join(root, path)))
    for name in GNUPG_KEYRINGS:
        state.update(contents(os.path.join(home, ".gnupg", name)))
    state["dpkg"] = installed_packages(root)
    state["rpm"] = rpm_databases(root, home)
    return state
