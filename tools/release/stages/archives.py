"""Normalising the archives. CPack's keep the builder's user and the file
system's order of files (CMake 3.25); made again from their contents, they
keep neither: sorted, owned by root, times clamped to the release's, modes
as built."""

import os
import shutil

from checksums import files_under
from file_times import clamp_times



def tar_gz(release, archive, unpacked):
    release.run(["tar", "-xzf", archive, "-C", unpacked], "unpacking " + archive)
    members = sorted(os.listdir(unpacked), key=os.fsencode)
    packed = release.run(["tar", "--sort=name", "--mtime=@%d" % release.time, "--clamp-mtime",
                          "--owner=0", "--group=0", "--numeric-owner", "--format=gnu",
                          "-C", unpacked, "-cf", "-", *members], "packing " + archive,
                         capture=True)
    compressed = release.run(["gzip", "-9n"], "compressing " + archive, stdin=packed,
                             capture=True)
    with open(archive, "wb") as written:
        written.write(compressed)


def zip_file(release, archive, unpacked):
    release.run(["unzip", "-q", archive, "-d", unpacked], "unpacking " + archive)
    clamp_times(unpacked, release.time)
    os.remove(archive)
    # -X: no extra fields (owner, extended times); -D: no folder entries.
    listed = b"".join(os.fsencode(name) + b"\n" for name in files_under(unpacked))
    release.run(["zip", "-X", "-D", "-9", "-q", "-@", archive], "packing " + archive,
                cwd=unpacked, stdin=listed)


def run(release):
    for archive in release.of_kind("archive"):
        unpacked = os.path.join(release.work, "unpacked")
        shutil.rmtree(unpacked, ignore_errors=True)
        os.mkdir(unpacked)
        (tar_gz if archive.name.endswith(".tar.gz") else zip_file)(release, archive.path,
                                                                   unpacked)
