"""With REGISTRY=, the release's multi-architecture image pushed there
with skopeo, every platform at once, under the tags <version> and, for a
release without a pre-release part, <major>.<minor>, <major> and latest.
How the registry is reached and trusted (registries.conf, certs.d,
auth.json) is the containers tools' own configuration; nothing here
overrides it."""

import hashlib
import os

from oci_archive import manifests
from publishing.images import ABSENT, digest_of, image, pushed_tags, tags
from tool import NothingToDo, Refused, query


def choose(publication):
    """The tags the release's image goes to, and the floating tags
    (<major>.<minor>, <major>, latest) that go to another release's image,
    as the decision names them (rollout.py): each the highest release of
    its line whose rollout is whole, in the stable channel's order as apt
    and rpm have it. A tag moved to an older release (a rollout lowered
    after 100 %, DROP=) is copied inside the registry from that release's
    own tag. A pre-release moves none. A floating tag that names a release
    this publish takes out, and that cannot be moved, is refused."""
    if not publication.registry:
        raise NothingToDo("no REGISTRY= given")
    own = tags(publication.version)
    publication.tags = [publication.version] if publication.release else []
    if publication.is_prerelease:
        return
    decision, registry = publication.decision, publication.registry
    spelled = publication.spelled
    digests = {}

    def digest(version):
        if version not in digests:
            if version == spelled and publication.release:
                digests[version] = manifests(image(publication))[1]
            else:
                digests[version] = digest_of(publication, "%s:%s" % (registry, version))
        return digests[version]

    # What this publish takes out: the release when its rollout is not
    # whole, and what DROP= names.
    out = {version for version in publication.dropped_spellings() if tags(version)}
    if spelled not in decision.yum:
        out.add(spelled)
    for tag, version in sorted(decision.floating.items()):
        if version == spelled and publication.release:
            publication.tags.append(tag)
            continue
        current = digest_of(publication, "%s:%s" % (registry, tag))
        wanted = digest(version) if version else None
        if wanted is not None and current == wanted:
            publication.lines.append("%s:%s: unchanged (the highest release it names is %s)"
                                     % (registry, tag, version))
            continue
        if wanted is not None:
            publication.moved[tag] = (version, wanted)
            continue
        taken = [other for other in sorted(out) if current is not None and
                 tag in (tags(other) or []) and digest(other) == current]
        if taken:
            raise Refused("REGISTRY: %s:%s names %s, which this publish takes out, and %s: "
                          "publish %s with REGISTRY= first, or publish without REGISTRY= to "
                          "leave the tags as they are" % (
                              registry, tag, taken[0],
                              "no other release of its line is whole" if version is None else
                              "%s (the highest whole release of its line) is not in the "
                              "registry" % version, version or "that release"))
        if spelled in decision.rolling() and tag in own:
            publication.lines.append("%s:%s: unchanged (%s is rolling out to %d %% of apt's "
                                     "machines; it moves at 100 %%)" % (
                                         registry, tag, publication.version,
                                         decision.rolling()[spelled]))
        elif version is not None:
            publication.lines.append("%s:%s: unchanged (%s, the highest whole release of its "
                                     "line, is not in the registry)" % (registry, tag, version))


# What skopeo says of a tag or a name the registry does not have.
def check(publication):
    """Before anything is uploaded: the image is there, the version makes
    tags, and the registry's <version> tag names no other image (a tag that
    names this one is a publish run again)."""
    if not publication.registry:
        raise NothingToDo("no REGISTRY= given")
    tags(publication.version)
    if not publication.release:
        return  # a rollout's stage moves tags inside the registry alone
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


def run(publication):
    if not publication.registry:
        raise NothingToDo("no REGISTRY= given")
    digest_file = os.path.join(publication.work, "digest")
    pushes = [("oci-archive:" + image(publication), tag, "pushing the image to ")
              for tag in pushed_tags(publication) if publication.release]
    pushes += [("docker://%s@%s" % (publication.registry, digest), tag,
                "moving to %s's image: " % version)
               for tag, (version, digest) in sorted(publication.moved.items())]
    for source, tag, what in pushes:
        target = "%s:%s" % (publication.registry, tag)
        # A tag moved inside the registry: its signatures are the lookaside's,
        # by digest, and stay there (skopeo would try to write them again).
        moving = [] if source.startswith("oci-archive:") else ["--remove-signatures"]
        publication.run(["skopeo", "copy", "--quiet", "--all", "--preserve-digests", *moving,
                         "--digestfile", digest_file, source, "docker://" + target],
                        what + target)
        with open(digest_file, encoding="ascii") as digest:
            moved = publication.moved[tag][0] if tag in publication.moved and \
                not source.startswith("oci-archive:") else None
            publication.lines.append("%s: %s%s" % (target, digest.read().strip(),
                                                   " (moved to %s)" % moved if moved else ""))
