"""What the publish is given, as the stages use it (settings.py has read
and checked it): the release folder, its version and keyring, the
destination, and the registry and dropped versions when there are any;
for make refresh, the destination alone."""

import os

import dist_names
import repository_layout
from checksums import read as checksums
from publishing.destination import destination
from tool import Refused


def version_of(release):
    """The release's version, as its file names spell it."""
    version = dist_names.version_of(checksums(os.path.join(release, "SHA256SUMS")))
    if version is None:
        raise Refused("%s/SHA256SUMS names no quorvane-agent-<version>.cdx.json" % release)
    return version


def run(publication):
    settings = publication.settings
    if settings.release:
        release = os.path.abspath(settings.release)
        publication.release = release
        publication.version = version_of(release)
        publication.keyring = os.path.join(release, repository_layout.KEYRING)
        if settings.version and settings.version != publication.version:
            raise Refused("VERSION=%s: RELEASE=%s is the release of %s" % (
                settings.version, settings.release, publication.version))
    else:
        # A rollout's stage: the served keyring, which OPENPGP_KEY's keys
        # must be (keys.py), reads what is served.
        publication.version = settings.version
        publication.keyring = os.path.join(publication.work, "served-keyring",
                                           repository_layout.KEYRING)
    publication.is_prerelease = repository_layout.is_prerelease(publication.version)
    publication.registry = settings.registry
    publication.drop = settings.drop
    if publication.version in publication.drop:
        raise Refused("DROP=%s: %s is the version being published" % (settings.drop_text,
                                                                      publication.version))
    publication.rollout = settings.rollout
    if settings.rollout < 100 and repository_layout.is_prerelease(publication.version):
        raise Refused("ROLLOUT=%s: %s is a prerelease, which its channel takes whole; a "
                      "rollout is for a release's version" % (settings.rollout_text,
                                                             publication.version))
    destination_of(publication)


def destination_of(publication):
    """The destination alone: what make refresh is given."""
    publication.destination = destination(publication.settings.destination,
                                          publication.settings, publication)
