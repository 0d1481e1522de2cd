"""The image as the registry and the release hold it, read: the tags a
version goes to, what a tag names in the registry (its digests, its
manifests), and the release's image archive. The stages that push and sign
the image (registry.py, image_signatures.py) and make status read them."""

import hashlib
import json
import os
import re

import dist_names
import image_tags
from tool import Refused, query


def tags(version):
    found = image_tags.tags(version)
    if found is None:
        raise Refused("the version %s cannot be an image tag" % version)
    return found


def pushed_tags(publication):
    """The tags this publish pushes the release's image to and signs: as
    choose() chose them, or else every tag of the version."""
    return publication.tags if publication.tags is not None else tags(publication.version)


def digest_of(publication, reference):
    """The digest of the image index `reference` names in the registry, or
    None when the registry has no such tag."""
    shown = query(["skopeo", "inspect", "--raw", "docker://" + reference],
                  env=publication.environment)
    if shown.returncode == 0:
        return "sha256:" + hashlib.sha256(shown.stdout).hexdigest()
    if ABSENT.search(shown.stderr.decode(errors="replace")):
        return None
    raise Refused("cannot read %s from the registry: %s" % (
        reference, (shown.stderr.decode(errors="replace").strip().splitlines() or ["?"])[-1]))


ABSENT = re.compile(r"(?i)manifest unknown|name unknown|not known to registry|"
                    r"MANIFEST_UNKNOWN|NAME_UNKNOWN|not found")


def pushed_digests(publication, reference):
    """The digests a client reads for `reference` in the registry: the
    image index's, then each platform's manifest's."""
    shown = query(["skopeo", "inspect", "--raw", "docker://" + reference],
                  env=publication.environment)
    if shown.returncode != 0:
        raise Refused("cannot read %s back from the registry: %s" % (
            reference, (shown.stderr.decode(errors="replace").strip().splitlines() or ["?"])[-1]))
    try:
        listed = [entry["digest"] for entry in json.loads(shown.stdout).get("manifests", [])]
    except (ValueError, AttributeError, KeyError, TypeError):
        listed = []
    return ["sha256:" + hashlib.sha256(shown.stdout).hexdigest(), *listed]


def image(publication):
    # The version is as the release's file names spell it already.
    return os.path.join(publication.release, dist_names.image(publication.version))


def manifests_of(publication, digest):
    """{digest: bytes} of the image index `digest` in the registry and of
    each platform's manifest it lists, each checked against its digest."""
    found, pending = {}, [digest]
    while pending:
        wanted = pending.pop(0)
        shown = query(["skopeo", "inspect", "--raw", "docker://%s@%s" % (publication.registry,
                                                                        wanted)],
                      env=publication.environment)
        if shown.returncode != 0 or "sha256:" + hashlib.sha256(shown.stdout).hexdigest() \
                != wanted:
            raise Refused("cannot read %s@%s back from the registry" % (publication.registry,
                                                                       wanted))
        found[wanted] = shown.stdout
        if wanted == digest:
            try:
                pending += [entry["digest"] for entry in
                            json.loads(shown.stdout).get("manifests", [])]
            except (ValueError, AttributeError, KeyError, TypeError):
                pass
    return found
