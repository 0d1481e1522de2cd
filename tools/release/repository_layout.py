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

Every served path has one role (role()), which says what a publish does
with it: in which step it is uploaded, whether it is the publish's to
remove, how it is checked, and how a cache keeps it.

A channel is what a machine subscribes to: "stable" carries the releases
whose version has no pre-release part; "prerelease" carries every release,
so that a machine on it always has the newest of either.
"""

import dataclasses
import os
import re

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


def top_files():
    """The files of every channel that sign or name the rest."""
    return [os.path.join(os.path.dirname(in_release(channel)), name)
            for channel in CHANNELS for name in APT_TOP_FILES] + \
        [os.path.join(os.path.dirname(repomd(channel)), name)
         for channel in CHANNELS for name in YUM_TOP_FILES]


def image_signature_folder(image, digest):
    """The lookaside folder of `digest`'s signatures, named after the
    image's name in the registry (`image` without its host) and the digest,
    whatever the tag."""
    return os.path.join(IMAGE_SIGNATURES, "%s@%s" % (image.split("/", 1)[1],
                                                     digest.replace(":", "=")))


# The roles of served paths.
PACKAGE = "package"  # a .deb of the pool, an .rpm of a channel's packages/
BY_HASH = "by-hash file"  # an apt index as kept by one of its hashes
INDEX_GENERATION = "index generation"  # yum's metadata, named by its SHA-256
INDEX = "index"  # apt's plain Packages and Packages.gz, replaced in place
TOP_INDEX = "top index"  # what names the rest: InRelease, Release, repomd.xml, its metalink
SIGNATURE = "signature"  # a top index's detached signature: Release.gpg, repomd.xml.asc
KEYS = "keyring"  # the keys served at the top (TOP_KEYS)
IMAGE_SIGNATURE = "image signature"  # below image-signatures/
RELEASE_FILE = "release file"  # a release's download, releases/<version>/<name>
RSYNC_TEMPORARY = "rsync temporary"  # what rsync left of a file it did not finish
OTHER = "other"  # not a publish's: an administrator's, another tree's

# An index generation: a file named by its own checksum, apt's by each
# hash it is kept by, yum's metadata by its SHA-256.
BY_HASH_PATH = re.compile(r"%s/dists/[^/]+/.+/by-hash/(?P<hash>%s)/(?P<digest>[0-9a-f]+)"
                          % (APT, "|".join(BY_HASH_SUMS)))
YUM_METADATA = re.compile(r"%s/[^/]+/repodata/(?P<digest>[0-9a-f]+)-(?P<kind>[a-z_]+)"
                          r"\.xml(\.gz)?" % YUM)
# What rsync leaves of an upload it did not finish: the files of
# --delay-updates' folders, and its hidden temporary files, .<name>.XXXXXX.
DELAYED = ".~tmp~"
HIDDEN_TEMPORARY = re.compile(r"\.(.+)\.[A-Za-z0-9]{6}")
APT_INDEXES = ("Packages", "Packages.gz")


@dataclasses.dataclass(frozen=True)
class Role:
    """What a served path is: its `kind` (PACKAGE, ... OTHER); the
    repository (APT, YUM) it is of, if any; for an index generation the
    checksum it is named by and hashlib's name of it; for an rsync
    temporary the path it was to become."""

    kind: str
    repository: str = ""
    digest: str = ""
    algorithm: str = ""
    meant: str = ""

    @property
    def generation(self):
        """Whether it is an index generation, kept while an index names it."""
        return self.kind in (BY_HASH, INDEX_GENERATION)

    @property
    def index(self):
        """Whether it is an index file written anew in place (the plain
        indexes and the top ones, their signatures)."""
        return self.kind in (INDEX, TOP_INDEX, SIGNATURE)


def role(path):
    """The role of the served path `path` (below the served folder)."""
    parts = path.split("/")
    if DELAYED in parts[:-1]:
        return Role(RSYNC_TEMPORARY, meant="/".join(part for part in parts if part != DELAYED))
    folder, name = os.path.split(path)
    hidden = HIDDEN_TEMPORARY.fullmatch(name)
    if hidden and role(os.path.join(folder, hidden.group(1))).kind != OTHER:
        return Role(RSYNC_TEMPORARY, meant=os.path.join(folder, hidden.group(1)))
    if parts[0] == APT and parts[1:2] == ["pool"]:
        return Role(PACKAGE, APT)
    if parts[0] == APT and parts[1:2] == ["dists"] and len(parts) >= 4:
        by_hash = BY_HASH_PATH.fullmatch(path)
        if by_hash:
            return Role(BY_HASH, APT, by_hash.group("digest"),
                        BY_HASH_SUMS[by_hash.group("hash")])
        if len(parts) == 4 and name in APT_TOP_FILES:
            return Role(SIGNATURE if name == "Release.gpg" else TOP_INDEX, APT)
        if len(parts) == 6 and parts[4].startswith("binary-") and name in APT_INDEXES:
            return Role(INDEX, APT)
    if parts[0] == YUM and len(parts) == 4 and parts[2] == "packages":
        return Role(PACKAGE, YUM)
    if parts[0] == YUM and len(parts) == 4 and parts[2] == "repodata":
        if name in YUM_TOP_FILES:
            return Role(SIGNATURE if name.endswith(".asc") else TOP_INDEX, YUM)
        metadata = YUM_METADATA.fullmatch(path)
        if metadata:
            return Role(INDEX_GENERATION, YUM, metadata.group("digest"), "sha256")
    if len(parts) == 1 and name in TOP_KEYS:
        return Role(KEYS)
    if parts[0] == RELEASES and len(parts) == 3:
        return Role(RELEASE_FILE)
    if parts[0] == IMAGE_SIGNATURES and len(parts) >= 3:
        return Role(IMAGE_SIGNATURE)
    return Role(OTHER)
