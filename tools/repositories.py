#!/usr/bin/env python3
"""Writes the release's package repositories, unsigned, into DIST:

  DIST/apt/   a Debian repository, suite "stable", component "main", for
              every Linux architecture of targets.txt (apt-ftparchive)
  DIST/yum/   an RPM repository (createrepo_c)

  repositories.py DIST [KEYRING [PREVIOUS]]

They hold DIST's .deb and .rpm files (the .rpm files signed already) and,
when PREVIOUS is given, the packages of the repositories published last
time (PREVIOUS/apt, PREVIOUS/yum): only those the release's own key vouches
for, since they are signed anew here. KEYRING is that key's public keyring
(binary). A package of this release replaces one of the same file name.
make release signs dists/stable/Release and repodata/repomd.xml after.

Every time in them is $SOURCE_DATE_EPOCH, so the same packages give the
same repositories.
"""

import email.utils
import glob
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys

import signatures
import targets

SUITE, COMPONENT = "stable", "main"
POOL = "pool/%s/q/quorvane-agent" % COMPONENT
# The file names a release gives its packages; nothing else is taken from
# PREVIOUS.
DEB_NAME = re.compile(r"quorvane-agent_[A-Za-z0-9.+~-]+_[a-z0-9]+\.deb")
RPM_NAME = re.compile(r"quorvane-agent-[A-Za-z0-9.+~_-]+\.[a-z0-9_]+\.rpm")


class Refused(Exception):
    pass


def run(*command, cwd=None):
    result = subprocess.run(command, cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL,
                            check=False)
    if result.returncode != 0:
        raise Refused("%s failed: %s" % (command[0], result.stderr.decode(errors="replace")
                                         .strip().splitlines()[-1:]))
    return result.stdout


def sha256(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def regular_file(path):
    return os.path.isfile(path) and not os.path.islink(path)


def stanzas(text):
    """The fields of each paragraph of a deb822 text."""
    for paragraph in re.split(r"\n\s*\n", text):
        fields = {}
        for line in paragraph.splitlines():
            if line[:1] not in (" ", "\t", "") and ":" in line:
                name, value = line.split(":", 1)
                fields[name] = value.strip()
        if fields:
            yield fields


def previous_debs(previous, keyring):
    """The .deb files of PREVIOUS/apt that its signed index lists, each with
    the checksum the index gives it."""
    apt = os.path.join(previous, "apt")
    try:
        release = run("gpgv", "--keyring", keyring, "--output", "-",
                      os.path.join(apt, "dists", SUITE, "InRelease")).decode()
    except Refused:
        raise Refused("REPOSITORY: apt/dists/%s/InRelease is not signed by the release's key"
                      % SUITE) from None
    listed = {}  # index path -> SHA256, from the signed Release
    in_sha256 = False
    for line in release.splitlines():
        if not line.startswith(" "):
            in_sha256 = line.startswith("SHA256:")
        elif in_sha256:
            digest, _, path = line.split()
            listed[path] = digest
    debs = []
    for path, digest in sorted(listed.items()):
        if not re.fullmatch(r"%s/binary-[a-z0-9]+/Packages" % COMPONENT, path):
            continue
        index = os.path.join(apt, "dists", SUITE, path)
        if not regular_file(index) or sha256(index) != digest:
            raise Refused("REPOSITORY: %s is not the index its Release lists" % path)
        with open(index, encoding="utf-8") as text:
            for package in stanzas(text.read()):
                filename = package.get("Filename", "")
                folder, name = os.path.split(filename)
                if folder != POOL or not DEB_NAME.fullmatch(name):
                    raise Refused("REPOSITORY: the index lists an unexpected file %r" % filename)
                deb = os.path.join(apt, filename)
                if not regular_file(deb) or sha256(deb) != package.get("SHA256"):
                    raise Refused("REPOSITORY: %s is not the package its index lists" % filename)
                debs.append(deb)
    return debs


def previous_rpms(previous, keyring):
    """The .rpm files of PREVIOUS/yum, each carrying a good signature of the
    release's key."""
    rpms = sorted(glob.glob(os.path.join(previous, "yum", "packages", "*.rpm")))
    for rpm in rpms:
        if not RPM_NAME.fullmatch(os.path.basename(rpm)) or not regular_file(rpm):
            raise Refused("REPOSITORY: unexpected file yum/packages/%s" % os.path.basename(rpm))
        if not signatures.rpm_signed_by(rpm, keyring):
            raise Refused("REPOSITORY: yum/packages/%s is not signed by the release's key"
                          % os.path.basename(rpm))
    return rpms


def gather(sources, folder, release_time):
    """Copies `sources` into `folder` (later ones win), with the release's
    time, as the indexes record it."""
    os.makedirs(folder)
    for source in sources:
        destination = os.path.join(folder, os.path.basename(source))
        shutil.copyfile(source, destination)
        os.chmod(destination, 0o644)
        os.utime(destination, (release_time, release_time))


def write_apt(apt, architectures, release_time):
    for architecture in architectures:
        folder = os.path.join(apt, "dists", SUITE, COMPONENT, "binary-" + architecture)
        os.makedirs(folder)
        index = run("apt-ftparchive", "--arch", architecture, "packages", "pool", cwd=apt)
        with open(os.path.join(folder, "Packages"), "wb") as plain:
            plain.write(index)
        with open(os.path.join(folder, "Packages.gz"), "wb") as packed:
            # No name and no time in the gzip header.
            with gzip.GzipFile(filename="", mode="wb", fileobj=packed, mtime=0) as compressed:
                compressed.write(index)
    fields = {"Origin": "Quorvane", "Label": "Quorvane Agent", "Suite": SUITE,
              "Codename": SUITE, "Architectures": " ".join(architectures),
              "Components": COMPONENT, "Description": "Quorvane Agent releases",
              "Date": email.utils.formatdate(release_time, usegmt=True)}
    options = []
    for name, value in fields.items():
        options += ["-o", "APT::FTPArchive::Release::%s=%s" % (name, value)]
    release = run("apt-ftparchive", *options, "release", os.path.join("dists", SUITE), cwd=apt)
    with open(os.path.join(apt, "dists", SUITE, "Release"), "wb") as written:
        written.write(release)


def write_yum(yum, release_time):
    run("createrepo_c", "--quiet", "--no-database", "--general-compress-type", "gz",
        "--revision", str(release_time), "--set-timestamp-to-revision", yum)


def main(dist, keyring=None, previous=None):
    release_time = int(os.environ["SOURCE_DATE_EPOCH"])
    debs, rpms = [], []
    if previous:
        debs, rpms = previous_debs(previous, keyring), previous_rpms(previous, keyring)
    debs += sorted(glob.glob(os.path.join(dist, "quorvane-agent_*.deb")))
    rpms += sorted(glob.glob(os.path.join(dist, "quorvane-agent-*.rpm")))
    apt, yum = os.path.join(dist, "apt"), os.path.join(dist, "yum")
    gather(debs, os.path.join(apt, POOL), release_time)
    gather(rpms, os.path.join(yum, "packages"), release_time)
    architectures = [row.deb for row in targets.linux_targets()]
    write_apt(apt, architectures, release_time)
    write_yum(yum, release_time)


if __name__ == "__main__":
    if not 2 <= len(sys.argv) <= 4:
        sys.exit(__doc__)
    try:
        main(*sys.argv[1:])
    except Refused as refusal:
        sys.exit("make release: %s" % refusal)
