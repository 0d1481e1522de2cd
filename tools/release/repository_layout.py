"""Where the APT and YUM repositories keep what, below dist/: said once for
the release, which writes them, and for make verify-release, which reads
them."""

import os

SUITE, COMPONENT = "stable", "main"
APT, YUM = "apt", "yum"


def pool(package):
    """Where a package's .deb files are: a folder of its own, as Debian's
    pools have it."""
    return "pool/%s/q/%s" % (COMPONENT, package)
SUITE_FOLDER = os.path.join(APT, "dists", SUITE)
RELEASE_FILE = os.path.join(SUITE_FOLDER, "Release")
IN_RELEASE = os.path.join(SUITE_FOLDER, "InRelease")
RELEASE_SIGNATURE = RELEASE_FILE + ".gpg"
YUM_PACKAGES = os.path.join(YUM, "packages")
REPOMD = os.path.join(YUM, "repodata", "repomd.xml")
REPOMD_SIGNATURE = REPOMD + ".asc"
KEYRING, ARMORED_KEYRING = "quorvane-archive-keyring.gpg", "quorvane-archive-keyring.asc"
