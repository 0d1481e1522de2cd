"""What the destination serves now, read from its signed indexes with the
release's keyring: only what those keys vouch for is taken. A channel not
served yet starts empty.

Only the indexes come here (apt's dists/, yum's repodata/), and the
signatures of the release's own image: never a package. Each package a
served index lists is known by the checksum and size that index gives,
and checked where it is: present with that size in a listing of the
destination, and with that checksum, checked there (sha256sum --check:
only what fails comes back). The .rpm signatures of served packages were
checked against these same keys by the publish that served them, as the
keys that signed the served metadata show; after a change of keys they
are checked again, and for that once the served packages are read here
too. What an interrupted upload left half-written
(rsync's hidden temporary files) is never read."""

import os
import shutil

from checksums import sha256
from oci_archive import manifests
from publishing import image_signatures, registry
from repository_layout import APT, ARMORED_KEYRING, CHANNELS, KEYRING, YUM, yum, yum_packages
from repository_reader import checked_file, read_apt, read_yum, rpm_not_signed
from tool import Refused


def lock(publication):
    publication.destination.acquire(publication)


def copy(publication, includes):
    """The destination's files that `includes` (rsync filter patterns)
    name, into the served tree."""
    publication.run(["rsync", "--recursive", "--links", "--times", "--exclude=.*",
                     *("--include=" + pattern for pattern in includes), "--exclude=*",
                     publication.destination.rsync() + "/", publication.served_tree + "/"],
                    "reading what %s serves" % publication.destination.text)


def indexes():
    """The rsync patterns of the keyrings and every channel's indexes
    (their folders above them included, so that rsync goes down into
    them)."""
    patterns = ["/" + KEYRING, "/" + ARMORED_KEYRING, "/%s/" % APT, "/%s/dists/***" % APT,
                "/%s/" % YUM]
    for channel in CHANNELS:
        patterns += ["/%s/" % yum(channel), "/%s/repodata/***" % yum(channel)]
    return patterns


def image_signature_folders(publication):
    """The rsync patterns of the lookaside folders of the release's image:
    the signatures of other releases' images are not read."""
    if not publication.registry or not os.path.isfile(registry.image(publication)):
        return []
    found, _ = manifests(registry.image(publication))
    patterns = []
    for digest in sorted(found):
        folder = os.path.relpath(image_signatures.folder("", publication.registry, digest))
        parts = folder.split(os.sep)
        patterns += ["/%s/" % "/".join(parts[:end]) for end in range(1, len(parts))]
        patterns.append("/%s/***" % folder)
    return list(dict.fromkeys(patterns))


class Served:
    """How a package file that a served index lists is vouched for: present
    at the destination with the size the index gives (the listing); its
    checksum is noted, to be checked there. None: it is not here to read."""

    def __init__(self, listing):
        self.listing, self.wanted = listing, {}

    def __call__(self, tree, label, path, digest, size, what):
        del tree
        if self.listing.get(path) != size:
            raise Refused("%s: %s is not the file %s lists (%s at the destination)"
                          % (label, path, what, "not" if path not in self.listing else
                             "%d bytes, not %d," % (self.listing[path], size)))
        self.wanted[path] = (digest, what)


def release_packages(publication):
    """The paths of the release's packages, as the destination has them."""
    return sorted({os.path.join(APT, path) for found in publication.released[APT].values()
                   for path in found.packages} |
                  {os.path.join(yum_packages(channel), name)
                   for channel, found in publication.released[YUM].items()
                   for name in found.packages})


def keys_changed(publication):
    """Whether the served yum metadata was signed by other keys than the
    release's (more, fewer, or others): the .rpm files it lists were
    checked against those."""
    keys = {key.fingerprint for key in publication.signer.openpgp_keys}
    return any(found is not None and (found.signers != keys or found.other_signers)
               for found in publication.served[YUM].values())


def run(publication):
    os.makedirs(publication.served_tree)
    copy(publication, indexes() + image_signature_folders(publication))
    publication.served_listing = publication.destination.listing(publication, (APT, YUM))
    served = Served(publication.served_listing)
    for channel in CHANNELS:
        publication.served[APT][channel] = read_apt(publication.served_tree, "served", channel,
                                                    publication.keyring, publication.work,
                                                    present=served)
        publication.served[YUM][channel] = read_yum(publication.served_tree, "served", channel,
                                                    publication.keyring, present=served)
    # The release's packages that are there already but listed by no index
    # (a publish stopped before its indexes) must be the release's own:
    # a file is never replaced by other bytes.
    expected = {path: digest for path, (digest, _) in served.wanted.items()}
    unlisted = {path: sha256(os.path.join(publication.release, path))
                for path in release_packages(publication)
                if path in publication.served_listing and path not in expected}
    failed = publication.destination.differing(publication, {**expected, **unlisted})
    if failed & set(expected):
        path = min(failed & set(expected))
        raise Refused("served: %s is not the file %s lists" % (path, served.wanted[path][1]))
    publication.served_listed = set(expected)
    publication.served_by_checksum = {**expected, **{path: digest for path, digest
                                                     in unlisted.items() if path not in failed}}
    publication.served_otherwise = failed & set(unlisted)
    if keys_changed(publication):
        # After a change of keys: every served .rpm read here, by its
        # checksum and its signature by the release's keys, and let go.
        # (The versions that DROP= takes out need no good signature.)
        copy(publication, indexes() + ["/%s/packages/***" % yum(channel)
                                       for channel in CHANNELS])
        dropped = publication.dropped_spellings()
        for channel, found in publication.served[YUM].items():
            for name, digest in sorted(found.packages.items() if found else ()):
                if found.versions[name][1] in dropped:
                    continue
                path = os.path.join(yum_packages(channel), name)
                full = checked_file(publication.served_tree, "served", path, digest,
                                    "its repository's metadata")
                verdict = publication.rpm_signed(full, digest)
                if not verdict.good:
                    raise rpm_not_signed("served", path, verdict)
            shutil.rmtree(os.path.join(publication.served_tree, yum_packages(channel)),
                          ignore_errors=True)
