"""The archive keyring: the release's public OpenPGP keys beside the
repositories (quorvane-archive-keyring.gpg for apt's signed-by=, .asc for
dnf's gpgkey=), and the package quorvane-archive-keyring that installs
them where those read them, a .deb (architecture all) and an .rpm
(noarch), so that a change of keys reaches every machine as an upgrade.

Its version is the release's, as the .deb and .rpm spell it, and it is
made from the public keys alone: a rebuild without the secret keys (make
verify-release) makes the same package from the published keyring."""

import gzip
import hashlib
import io
import os
import shutil

import openpgp
from file_times import clamp_times
from repository_layout import ARMORED_KEYRING, KEYRING
from tool import NothingToDo, Refused

PACKAGE = "quorvane-archive-keyring"
DEBIAN_PATH = "usr/share/keyrings/quorvane-archive-keyring.gpg"


def fingerprints(release, binary):
    """The primary keys' fingerprints of a keyring, in its order."""
    listed = openpgp.shown_keys(openpgp.home(release.work, "keyring-home"), data=binary)
    if listed is None:
        raise Refused("reading the keyring failed: gpg --show-keys cannot read it")
    return [key.fingerprint for key in listed]


def staged(root, path, data, mode=0o644):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as written:
        written.write(data)
    os.chmod(full, mode)


def gzipped(data):
    packed = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=packed, mtime=0, compresslevel=9) as out:
        out.write(data)
    return packed.getvalue()


def template(release, name, **values):
    with open(os.path.join(release.tree, "packaging", "keyring", name), encoding="utf-8") as text:
        filled = text.read()
    for key, value in values.items():
        filled = filled.replace("@%s@" % key, value)
    return filled


def debian_package(release, binary, listed):
    root = os.path.join(release.work, "keyring-deb")
    version, maintainer = release.linux_package_version, release.maintainer
    staged(root, DEBIAN_PATH, binary)
    doc = "usr/share/doc/" + PACKAGE
    with open(os.path.join(release.tree, "packaging", "keyring", "copyright"), "rb") as text:
        staged(root, doc + "/copyright", text.read())
    changelog = ("%s (%s) stable; urgency=medium\n\n  * The keys that sign the repositories:\n%s\n"
                 " -- %s  %s\n" % (PACKAGE, version, "".join("    %s\n" % fpr for fpr in listed),
                                   maintainer, release.changelog_date.strftime(
                                       "%a, %d %b %Y 00:00:00 +0000")))
    staged(root, doc + "/changelog.gz", gzipped(changelog.encode()))
    sums = b""
    size = 0
    for base, _, names in sorted(os.walk(root)):
        for name in sorted(names):
            path = os.path.join(base, name)
            with open(path, "rb") as data:
                content = data.read()
            size += (len(content) + 1023) // 1024
            sums += b"%s  %s\n" % (hashlib.md5(content).hexdigest().encode(),
                                   os.path.relpath(path, root).encode())
    staged(root, "DEBIAN/control", template(
        release, "control.in", VERSION=version, MAINTAINER=maintainer,
        INSTALLED_SIZE=str(size)).encode())
    staged(root, "DEBIAN/md5sums", sums)
    for folder, _, _ in os.walk(root):
        os.chmod(folder, 0o755)
    clamp_times(root, release.time)
    deb = os.path.join(release.dist, "%s_%s_all.deb" % (PACKAGE, version))
    release.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, deb],
                "dpkg-deb of the keyring package")
    return deb


def rpm_package(release, armored, listed):
    top = os.path.join(release.work, "keyring-rpm")
    sources = os.path.join(top, "SOURCES")
    os.makedirs(sources)
    version, maintainer = release.linux_package_version, release.maintainer
    with open(os.path.join(sources, "RPM-GPG-KEY-quorvane-archive"), "wb") as key:
        key.write(armored)
    shutil.copyfile(os.path.join(release.tree, "packaging", "keyring", "copyright"),
                    os.path.join(sources, "copyright"))
    entry = "* %s %s - %s-1\n- The keys that sign the repositories:\n%s" % (
        release.changelog_date.strftime("%a %b %d %Y"), maintainer, version,
        "".join("  %s\n" % fpr for fpr in listed))
    spec = os.path.join(top, PACKAGE + ".spec")
    with open(spec, "w", encoding="utf-8") as written:
        written.write(template(release, "quorvane-archive-keyring.spec.in", VERSION=version,
                               MAINTAINER=maintainer, CHANGELOG=entry))
    clamp_times(sources, release.time)
    release.run(["rpmbuild", "-bb", "--quiet", "--define", "_topdir " + top,
                 "--define", "_buildhost reproducible",
                 "--define", "use_source_date_epoch_as_buildtime 1",
                 "--define", "clamp_mtime_to_source_date_epoch 1",
                 "--define", "_build_id_links none", "--define", "__os_install_post %{nil}",
                 spec], "rpmbuild of the keyring package")
    built = os.path.join(top, "RPMS", "noarch", "%s-%s-1.noarch.rpm" % (PACKAGE, version))
    rpm = os.path.join(release.dist, os.path.basename(built))
    shutil.copyfile(built, rpm)
    return rpm


def run(release):
    keys = release.signer.public_keys()
    if keys is None:
        raise NothingToDo("no OpenPGP key")
    binary, armored = keys
    if release.signer.openpgp:
        for name, data in ((KEYRING, binary), (ARMORED_KEYRING, armored)):
            with open(os.path.join(release.dist, name), "wb") as key:
                key.write(data)
            release.add(os.path.join(release.dist, name), "keyring")
    if not release.linux_package_version:
        raise NothingToDo("no Linux packages for this version, and so no keyring package")
    listed = fingerprints(release, binary)
    if not listed:
        raise Refused("the archive keyring holds no key")
    release.add(debian_package(release, binary, listed), "deb")
    release.add(rpm_package(release, armored, listed), "rpm")
