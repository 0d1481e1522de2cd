"""What the publish is given, checked before anything else is done: the
release folder, the destination, the key, and the registry and dropped
version when there are any."""

import os
import re

import repository_layout
from checksums import read as checksums, sbom_version
from publishing.destination import Destination
from tool import Refused

USAGE = "make publish RELEASE=<dist folder> DESTINATION=<folder or [user@]host:path> " \
        "OPENPGP_KEY=<key> [REGISTRY=<host[:port]/name>]"
REGISTRY = re.compile(r"[A-Za-z0-9.-]+(:[0-9]+)?(/[a-z0-9]+([._-][a-z0-9]+)*)+")


def version_of(release):
    """The release's version, as its file names spell it."""
    version = sbom_version(checksums(os.path.join(release, "SHA256SUMS")))
    if version is None:
        raise Refused("%s/SHA256SUMS names no quorvane-agent-<version>.cdx.json" % release)
    return version


def run(publication):
    settings = publication.settings
    for value, name in ((settings.release, "RELEASE"), (settings.destination, "DESTINATION"),
                        (settings.openpgp_key, "OPENPGP_KEY")):
        if not value:
            raise Refused("give %s=: %s" % (name, USAGE))
    release = os.path.abspath(settings.release)
    if not os.path.isfile(os.path.join(release, "SHA256SUMS")):
        raise Refused("RELEASE=%s is no released dist/ folder: it has no SHA256SUMS"
                      % settings.release)
    if not os.access(settings.openpgp_key, os.R_OK):
        raise Refused("cannot read the OpenPGP key %s" % settings.openpgp_key)
    publication.release = release
    publication.version = version_of(release)
    publication.keyring = os.path.join(release, repository_layout.KEYRING)
    if not os.path.isfile(publication.keyring):
        raise Refused("the release has no %s: it was made without OPENPGP_KEY="
                      % repository_layout.KEYRING)
    if settings.registry and not REGISTRY.fullmatch(settings.registry):
        raise Refused("REGISTRY=%s: give host[:port]/name" % settings.registry)
    publication.registry = settings.registry
    publication.drop = (settings.drop or "").replace(",", " ").split()
    if publication.version in publication.drop:
        raise Refused("DROP=%s: %s is the version being published" % (settings.drop,
                                                                      publication.version))
    if settings.bwlimit and not settings.bwlimit.isdigit():
        raise Refused("BWLIMIT=%s: give KiB per second, a whole number" % settings.bwlimit)
    publication.destination = Destination(settings.destination)
