"""The release's package repositories, in dist/, made and signed here:

  apt/   a Debian repository, suite "stable", component "main", for every
         Linux architecture of targets.txt (apt-ftparchive); its
         dists/stable/Release signed as InRelease and Release.gpg
  yum/   an RPM repository (createrepo_c); repodata/repomd.xml signed as
         repomd.xml.asc

and the public key beside them (quorvane-archive-keyring.gpg for apt's
signed-by=, .asc for dnf's gpgkey=). They hold the release's .deb and .rpm
files (the .rpm files signed already) and, with REPOSITORY=, the packages
of the repositories published last time: only those the release's own key
vouches for, since they are signed anew here. A package of this release
replaces one of the same file name. Without an OpenPGP key there are no
repositories, unless a rebuild of make verify-release asks for them
unsigned.

Every time in them is the release's, so the same packages give the same
repositories.
"""

import email.utils
import glob
import gzip
import hashlib
import os
import re
import shutil

import signatures
import targets
from checksums import sha256
from repository_layout import (APT, COMPONENT, IN_RELEASE, KEYRING, pool,
                               RELEASE_FILE, RELEASE_SIGNATURE, REPOMD, REPOMD_SIGNATURE, SUITE,
                               YUM, YUM_PACKAGES)
from tool import Refused

# The file names a release gives its packages; nothing else is taken from
# PREVIOUS.
DEB_NAME = re.compile(r"(quorvane-agent|quorvane-archive-keyring)_[A-Za-z0-9.+~-]+_[a-z0-9]+\.deb")
RPM_NAME = re.compile(r"(quorvane-agent|quorvane-archive-keyring)-[A-Za-z0-9.+~_-]+"
                      r"\.[a-z0-9_]+\.rpm")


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


def previous_debs(release, previous, keyring):
    """The .deb files of PREVIOUS/apt that its signed index lists, each with
    the checksum the index gives it."""
    apt = os.path.join(previous, APT)
    text = os.path.join(release.work, "previous-Release")
    if os.path.exists(text):
        os.remove(text)
    if not signatures.openpgp_signed_by(keyring, os.path.join(previous, IN_RELEASE),
                                        output=text):
        raise Refused("REPOSITORY: %s is not signed by the release's key" % IN_RELEASE)
    with open(text, encoding="utf-8") as verified:
        signed = verified.read()
    listed = {}  # index path -> SHA256, from the signed Release
    in_sha256 = False
    for line in signed.splitlines():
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
                match = DEB_NAME.fullmatch(name)
                if not match or folder != pool(match.group(1)):
                    raise Refused("REPOSITORY: the index lists an unexpected file %r" % filename)
                deb = os.path.join(apt, filename)
                if not regular_file(deb) or sha256(deb) != package.get("SHA256"):
                    raise Refused("REPOSITORY: %s is not the package its index lists" % filename)
                debs.append(deb)
    return debs


def previous_rpms(previous, keyring):
    """The .rpm files of PREVIOUS/yum, each carrying a good signature of the
    release's key."""
    rpms = sorted(glob.glob(os.path.join(previous, YUM_PACKAGES, "*.rpm")))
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


def write_apt(release, apt, architectures):
    for architecture in architectures:
        folder = os.path.join(apt, "dists", SUITE, COMPONENT, "binary-" + architecture)
        os.makedirs(folder)
        index = release.run(["apt-ftparchive", "--arch", architecture, "packages", "pool"],
                            "apt-ftparchive", cwd=apt, capture=True)
        with open(os.path.join(folder, "Packages"), "wb") as plain:
            plain.write(index)
        with open(os.path.join(folder, "Packages.gz"), "wb") as packed:
            # No name and no time in the gzip header.
            with gzip.GzipFile(filename="", mode="wb", fileobj=packed, mtime=0) as compressed:
                compressed.write(index)
    fields = {"Origin": "Quorvane", "Label": "Quorvane Agent", "Suite": SUITE,
              "Codename": SUITE, "Architectures": " ".join(architectures),
              "Components": COMPONENT, "Description": "Quorvane Agent releases",
              "Date": email.utils.formatdate(release.time, usegmt=True)}
    options = []
    for name, value in fields.items():
        options += ["-o", "APT::FTPArchive::Release::%s=%s" % (name, value)]
    text = release.run(["apt-ftparchive", *options, "release", os.path.join("dists", SUITE)],
                       "apt-ftparchive", cwd=apt, capture=True)
    with open(os.path.join(apt, "dists", SUITE, "Release"), "wb") as written:
        written.write(text)


def write_yum(release, yum):
    release.run(["createrepo_c", "--quiet", "--no-database", "--general-compress-type", "gz",
                 "--revision", str(release.time), "--set-timestamp-to-revision", yum],
                "createrepo_c")


def write(release, keyring=None, previous=None):
    """The repositories, unsigned: this release's packages, and those of
    `previous` that `keyring` vouches for."""
    debs, rpms = [], []
    if previous:
        debs, rpms = previous_debs(release, previous, keyring), previous_rpms(previous, keyring)
    debs += sorted(deb.path for deb in release.of_kind("deb"))
    rpms += sorted(rpm.path for rpm in release.of_kind("rpm"))
    apt, yum = os.path.join(release.dist, APT), os.path.join(release.dist, YUM)
    for package in sorted({os.path.basename(deb).split("_")[0] for deb in debs}):
        gather([deb for deb in debs if os.path.basename(deb).split("_")[0] == package],
               os.path.join(apt, pool(package)), release.time)
    gather(rpms, os.path.join(yum, "packages"), release.time)
    write_apt(release, apt, [row.deb for row in targets.linux_targets()])
    write_yum(release, yum)


def run(release):
    signer = release.signer
    if not signer.openpgp:
        if release.settings.unsigned_repositories:
            write(release)
        return
    write(release, os.path.join(release.dist, KEYRING), release.settings.repository)

    def path(name):
        return os.path.join(release.dist, name)

    signer.openpgp_sign("--clearsign", "--output", path(IN_RELEASE), path(RELEASE_FILE))
    signer.openpgp_sign("--detach-sign", "--armor", "--output", path(RELEASE_SIGNATURE),
                        path(RELEASE_FILE))
    signer.openpgp_sign("--detach-sign", "--armor", "--output", path(REPOMD_SIGNATURE),
                        path(REPOMD))
