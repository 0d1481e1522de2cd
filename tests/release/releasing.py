"""What the release tests share: a committed copy of the tree as it is now,
`make release` run in it, and what runs each target's executables here."""

import os
import shutil
import subprocess

from agent_testing import CONFIG, work_dir

GIT = ["git", "-c", "user.name=Release Test", "-c", "user.email=release@test.invalid"]


def git(checkout, *arguments):
    subprocess.run([*GIT, *arguments], cwd=checkout, check=True,
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)


def checkout(name):
    """A git repository in the work folder `name`, holding the source tree's
    files as they are now, committed."""
    source = CONFIG["source_dir"]
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], cwd=source, capture_output=True,
                            check=True).stdout
    path = work_dir(name)
    for relative in filter(None, listed.decode().split("\0")):
        if os.path.exists(os.path.join(source, relative)):
            os.makedirs(os.path.dirname(os.path.join(path, relative)), exist_ok=True)
            shutil.copy2(os.path.join(source, relative), os.path.join(path, relative))
    git(path, "init", "-q")
    git(path, "add", "-A")
    git(path, "commit", "-q", "-m", "release candidate")
    return path


def make_release(path, *arguments):
    # Not the jobserver of a make that may be running these tests.
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "VERSION")}
    return subprocess.run(["make", "--no-print-directory", "release", *arguments],
                          cwd=path, capture_output=True, env=environment,
                          stdin=subprocess.DEVNULL, timeout=900, check=False)


def runner(target):
    """What runs an executable of `target` on this machine."""
    if target == "windows":
        return CONFIG["emulator"]
    if target == "linux-arm64":
        return [shutil.which("qemu-aarch64") or "qemu-aarch64"]
    return []


def package_files(version):
    """The .deb, .rpm and .msi files of a release of `version` (a text each
    format takes as it is), by format and target."""
    return {
        ("deb", "linux-x86_64"): "quorvane-agent_%s_amd64.deb" % version,
        ("deb", "linux-arm64"): "quorvane-agent_%s_arm64.deb" % version,
        ("rpm", "linux-x86_64"): "quorvane-agent-%s-1.x86_64.rpm" % version,
        ("rpm", "linux-arm64"): "quorvane-agent-%s-1.aarch64.rpm" % version,
        ("msi", "windows"): "quorvane-agent-%s-windows-x86_64.msi" % version,
    }
