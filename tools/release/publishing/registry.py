"""With REGISTRY=, the release's multi-architecture image pushed there
with skopeo, every platform at once, under the tags <version> and, for a
release without a pre-release part, <major>.<minor>, <major> and latest.
How the registry is reached and trusted (registries.conf, certs.d,
auth.json) is the containers tools' own configuration; nothing here
overrides it."""

import hashlib
import json
import os
import re

import dist_names
import image_tags
import package_versions
from oci_archive import manifests
from publishing import rollout
from repository_layout import APT, PACKAGES, STABLE, channels
from tool import NothingToDo, Refused, query


def tags(version):
    found = image_tags.tags(version)
    if found is None:
        raise Refused("the version %s cannot be an image tag" % version)
    return found


def pushed_tags(publication):
    """The tags this publish pushes and signs: as choose() chose them, or
    else every tag of the version."""
    return publication.tags if publication.tags is not None else tags(publication.version)


def choose(publication):
    """The tags the image goes to: its version's, and each floating tag
    (<major>.<minor>, <major>, latest) only when the release is the
    highest of the releases that tag may name, in the stable channel's
    order as apt and rpm have it (a maintenance release of an older line
    moves its own line's tags alone). A pre-release moves none."""
    if not publication.registry:
        raise NothingToDo("no REGISTRY= given")
    own = tags(publication.version)
    if STABLE not in channels(publication.version):
        publication.tags = own
        return
    if not rollout.whole(publication):
        # Machines that pull a floating tag take the version whole.
        publication.tags = [publication.version]
        for tag in own[1:]:
            publication.lines.append("%s:%s: unchanged (%s is rolling out to %d %% of apt's "
                                     "machines; it moves at 100 %%)" % (
                                         publication.registry, tag, publication.version,
                                         publication.rollout))
        return
    listed = publication.merged[APT][STABLE][1]
    served = {version for name, version in listed.values() if name == PACKAGES[0]}
    spelled = rollout.release_version(publication)
    chosen = [publication.version]
    for tag, in_line in image_tags.lines(spelled).items():
        if tag == publication.version or tag not in own:
            continue
        line = [version for version in served if in_line(version)]
        highest = package_versions.in_order(set(line) | {spelled})[-1]
        if highest == spelled:
            chosen.append(tag)
        else:
            publication.lines.append("%s:%s: unchanged (the highest release it names is %s)"
                                     % (publication.registry, tag, highest))
    publication.tags = chosen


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


def run(publication):
    if not publication.registry:
        raise NothingToDo("no REGISTRY= given")
    digest_file = os.path.join(publication.work, "digest")
    for tag in pushed_tags(publication):
        target = "%s:%s" % (publication.registry, tag)
        publication.run(["skopeo", "copy", "--quiet", "--all", "--preserve-digests",
                         "--digestfile", digest_file, "oci-archive:" + image(publication),
                         "docker://" + target], "pushing the image to " + target)
        with open(digest_file, encoding="ascii") as digest:
            publication.lines.append("%s: %s" % (target, digest.read().strip()))
