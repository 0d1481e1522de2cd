"""Where the APT and YUM repositories keep what: said once for the release,
which writes a release's own repositories into dist/, for make publish,
which merges them into what is served, and for make verify-release, which
reads them. The same layout serves both: a web server's folder holds

  quorvane-archive-keyring.gpg, .asc     the public keys
  allowed_signers                        the OpenSSH key of SHA256SUMS.sig,
                                         as ssh-keygen -Y verify reads it
  apt/pool/main/q/<package>/             every .deb, of every channel
  apt/dists/<channel>/                   a suite per channel: Release, its
                                         signatures, and the indexes
                                         (by-hash too)
  yum/<channel>/packages/, repodata/     a repository per channel
  releases/<version>/                    each release's own downloads
  image-signatures/<name>@sha256=<digest>/signature-<n>
                                         the image's signatures (the
                                         containers tools' lookaside)

A channel is what a machine subscribes to: "stable" carries the releases
whose version has no pre-release part; "prerelease" carries every release,
so that a machine on it always has the newest of either.
"""

import os

STABLE, PRERELEASE = "stable", "prerelease"
CHANNELS = (STABLE, PRERELEASE)
COMPONENT = "main"
APT, YUM, RELEASES = "apt", "yum", "releases"
IMAGE_SIGNATURES = "image-signatures"
KEYRING, ARMORED_KEYRING = "quorvane-archive-keyring.gpg", "quorvane-archive-keyring.asc"
# The allowed_signers(5) line that vouches for SHA256SUMS.sig, and the
# principal it names (README's `ssh-keygen -Y verify -I`).
ALLOWED_SIGNERS, SIGNER = "allowed_signers", "release@quorvane.example"
# The keys served at the top, beside the channels.
TOP_KEYS = (KEYRING, ARMORED_KEYRING, ALLOWED_SIGNERS)
PACKAGES = ("quorvane-agent", "quorvane-archive-keyring")


def is_prerelease(version):
    """Whether `version` (text) has a pre-release part: a hyphen before any
    build metadata, 1.2.5-rc.1 but not 1.2.5 or 1.2.5+build.7."""
    return "-" in version.split("+", 1)[0]


def channels(version):
    """The channels a release of `version` goes to."""
    return (PRERELEASE,) if is_prerelease(version) else CHANNELS


def pool(package):
    """Where a package's .deb files are: a folder of its own, as Debian's
    pools have it, shared by every channel."""
    return "pool/%s/q/%s" % (COMPONENT, package)


def suite(channel):
    """The apt suite's folder of `channel`, below apt/."""
    return os.path.join("dists", channel)


def release_file(channel):
    return os.path.join(APT, suite(channel), "Release")


def in_release(channel):
    return os.path.join(APT, suite(channel), "InRelease")


def release_signature(channel):
    return release_file(channel) + ".gpg"


def yum(channel):
    return os.path.join(YUM, channel)


def yum_packages(channel):
    return os.path.join(yum(channel), "packages")


def repomd(channel):
    return os.path.join(yum(channel), "repodata", "repomd.xml")


def repomd_signature(channel):
    return repomd(channel) + ".asc"


def repomd_metalink(channel):
    """What names the current repomd.xml by its size and checksum, for dnf
    (publishing/indexes.py says why)."""
    return repomd(channel) + ".metalink"


# The hashes apt-ftparchive keeps each index by (by-hash/<name>/<digest>),
# with hashlib's name of each: apt fetches by the strongest a Release
# lists (SHA512 for apt 2.6), so each is an index generation of its own.
BY_HASH_SUMS = {"SHA256": "sha256", "SHA512": "sha512"}

# What signs or names the rest, by file name: uploaded last, and read
# first.
APT_TOP_FILES = ("Release", "Release.gpg", "InRelease")
YUM_TOP_FILES = ("repomd.xml", "repomd.xml.asc", "repomd.xml.metalink")
