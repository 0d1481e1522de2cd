"""With REGISTRY=, the release's multi-architecture image pushed there
with skopeo, every platform at once, under the tags <version> and, for a
release without a pre-release part, <major>.<minor>, <major> and latest.
How the registry is reached and trusted (registries.conf, certs.d,
auth.json) is the containers tools' own configuration; nothing here
overrides it."""

import os

import dist_names
import image_tags
from tool import NothingToDo, Refused

def tags(version):
    found = image_tags.tags(version)
    if found is None:
        raise Refused("the version %s cannot be an image tag" % version)
    return found


def check(publication):
    """Before anything is uploaded: the image is there, and the version
    makes tags."""
    if not publication.registry:
        raise NothingToDo("no REGISTRY= given")
    tags(publication.version)
    if not os.path.isfile(image(publication)):
        raise Refused("RELEASE: the release has no %s" % os.path.basename(image(publication)))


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
