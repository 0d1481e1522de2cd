"""Checksums of files (SHA-256 mostly), and SHA256SUMS as sha256sum writes and reads it."""

import hashlib
import os
import re


def digest_of(path, algorithm):
    """The hex digest of the file `path` by hashlib's `algorithm`."""
    digest = hashlib.new(algorithm)
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def sha256(path):
    return digest_of(path, "sha256")


def files_under(folder):
    """Every file below `folder`, by its path there, sorted as bytes."""
    found = [os.path.relpath(os.path.join(base, name), folder)
             for base, _, names in os.walk(folder) for name in names]
    return sorted(found, key=os.fsencode)


def write(folder, names, output):
    """`output`: a line `<checksum>  <name>` for each of `names` in `folder`."""
    with open(output, "wb") as sums:
        for name in names:
            sums.write(b"%s  %s\n" % (sha256(os.path.join(folder, name)).encode(),
                                      os.fsencode(name)))


def read(path):
    """SHA256SUMS as {path: checksum}; lines of any other form are left out."""
    listed = {}
    with open(path, encoding="utf-8", errors="replace") as sums:
        for line in sums:
            match = re.fullmatch(r"([0-9a-f]{64}) [ *](.+)\n?", line)
            if match:
                listed[match.group(2)] = match.group(1)
    return listed
