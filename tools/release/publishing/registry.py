"""With REGISTRY=, the release's multi-architecture image pushed there
with skopeo, every platform at once, under the tags <version> and, for a
release without a pre-release part, <major>.<minor>, <major> and latest.
How the registry is reached and trusted (registries.conf, certs.d,
auth.json) is the containers tools' own configuration; nothing here
overrides it."""

import hashlib
import os
import re

import dist_names
import image_tags
from oci_archive import manifests
from tool import NothingToDo, Refused, query

def tags(version):
    found = image_tags.tags(version)
    if found is None:
        raise Refused("the version %s cannot be an image tag" % version)
    return found


# What skopeo says of a tag or a name the registry does not have.
ABSENT = re.compile(r"(?i)manifest unknown|name unknown|not known to registry|"
                    r"MANIFEST_UNKNOWN|NAME_UNKNOWN|not found")


def check(publication):
    """Before anything is uploaded: the image is there, the version makes
    tags, and the registry's <version> tag names no other image (a tag that
    names this one is a publish run again)."""
    if not publication.registry:
        raise NothingToDo("no REGISTRY= given")
    tags(publication.version)
    if not os.path.isfile(image(publication)):
        raise Refused("RELEASE: the release has no %s" % os.path.basename(image(publication)))
    _, digest = manifests(image(publication))
    target = "%s:%s" % (publication.registry, publication.version)
    shown = query(["skopeo", "inspect", "--raw", "docker://" + target],
                  env=publication.environment)
    if shown.returncode == 0:
        held = "sha256:" + hashlib.sha256(shown.stdout).hexdigest()
        if held != digest:
            raise Refused("REGISTRY: %s names another image already (%s, not the release's %s)"
                          % (target, held, digest))
    elif not ABSENT.search(shown.stderr.decode(errors="replace")):
        raise Refused("cannot read %s from the registry: %s" % (
            target, (shown.stderr.decode(errors="replace").strip().splitlines() or ["?"])[-1]))


def image(publication):
    # The version is as the release's file names spell it already.
    return os.path.join(publication.release, dist_names.image(publication.version))


def run(publication):
    if not publication.registry:
        raise NothingToDo("no REGISTRY= given")
    digest_file = os.path.join(publication.work, "digest")
    for tag in tags(publication.version):
        target = "%s:%s" % (publication.registry, tag)
        publication.run(["skopeo", "copy", "--quiet", "--all", "--preserve-digests",
                         "--digestfile", digest_file, "oci-archive:" + image(publication),
                         "docker://" + target], "pushing the image to " + target)
        with open(digest_file, encoding="ascii") as digest:
            publication.lines.append("%s: %s" % (target, digest.read().strip()))
