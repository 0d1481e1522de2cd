"""What the destination serves now, read from its signed indexes with the
release's keyring: only what those keys vouch for is taken. A channel not
served yet starts empty. It comes to one picture, `Served`, made here
once and read by the merge, the check and the removal.

Only the indexes come here (apt's dists/, yum's repodata/), and the
signatures of the release's own image: never a package. Each package a
served index lists is known by the checksum and size that index gives,
and checked where it is: present with that size in a listing of the
destination, and with that checksum, checked there (sha256sum --check:
only what fails comes back). The .rpm signatures of served packages were
checked against these same keys by the publish that served them, as the
keys that signed the served metadata show; after a change of keys they
are checked again, and for that once the served packages are read here
too.

A destination that does not look as a publish left it is refused, never
rewritten: a package that no index generation there names (the indexes
missing, or another tree's), a symbolic link where the publish writes, an
earlier index generation that is damaged, a file of the release there
already with other bytes."""

import os
import shutil

import dist_names
from checksums import sha256
from oci_archive import manifests
from publishing import rollout
from repository_layout import (APT, CHANNELS, IMAGE_SIGNATURES, PACKAGE, RELEASE_FILE,
                               RELEASES, RSYNC_TEMPORARY, TOP_KEYS, YUM, image_signature_folder,
                               role, top_files, yum, yum_packages)
from repository_reader import (checked_file, generation_names, read_apt, read_yum,
                               rpm_not_signed)
from tool import Refused

# How many package paths a refusal names.
NAMED_IN_A_REFUSAL = 3


class Named:
    """A package file that a signed served index names: its checksum and
    size there, and the index."""

    def __init__(self, digest, size, index):
        self.digest, self.size, self.index = digest, size, index


class Served:
    """What the destination serves, in one picture:

      named     {path: Named}: each package that a signed served index
                names now
      earlier   {path: version}: packages that only an earlier index
                generation kept there names (a version DROP= took out,
                until its generations go)
      listing   {path: size}: every file below apt/, yum/ and the release's
                releases/<version>/ there, from a listing made there
      checked   {path: SHA-256}: files whose checksum was computed there and
                is that: every package named now, and the release's own
                files there already
      tops      {path: SHA-256}: the files that sign or name the rest
                (InRelease, Release, Release.gpg, repomd.xml and its
                signature), as they were when the publish read them
      owned     {path}: the files there that publishes write, and so may
                remove once nothing kept names them: every package any
                generation names, the index files and generations, and
                what rsync left of an upload. Nothing else there is ever
                touched.
    """

    def __init__(self):
        self.named, self.earlier, self.listing, self.checked = {}, {}, {}, {}
        self.tops, self.owned = {}, set()

    def holds(self, path, digest):
        """Whether the destination holds `path` with the checksum `digest`,
        as checked there."""
        return self.checked.get(path) == digest


def lock(publication):
    publication.destination.lock()


def copy(publication, paths):
    """The destination's files `paths` name (files, folders), into the
    served tree."""
    publication.destination.fetch(paths, publication.served_tree, "reading what is served")


def indexes():
    """The paths of the keyrings and of every channel's indexes."""
    return [*TOP_KEYS, os.path.join(APT, "dists"),
            *(os.path.join(yum(channel), "repodata") for channel in CHANNELS)]


def image_signature_folders(publication):
    """The lookaside folders of the release's image: the signatures of
    other releases' images are not read."""
    if not publication.registry or not publication.release:
        return []
    image = os.path.join(publication.release, dist_names.image(publication.version))
    if not os.path.isfile(image):
        return []
    found, _ = manifests(image)
    return [image_signature_folder(publication.registry, digest) for digest in sorted(found)]


def release_packages(publication):
    """The paths of the release's packages, as the destination has them."""
    return sorted({os.path.join(APT, path) for found in publication.released[APT].values()
                   for path in found.packages} |
                  {os.path.join(yum_packages(channel), name)
                   for channel, found in publication.released[YUM].items()
                   for name in found.packages} | set(rollout.stage_packages(publication)))


def release_files(publication):
    """The release's downloads, {path at the destination: the file here}."""
    folder = os.path.join(RELEASES, publication.version)
    return {os.path.join(folder, name): os.path.join(publication.release, name)
            for name in sorted(os.listdir(publication.release) if publication.release else ())
            if os.path.isfile(os.path.join(publication.release, name))}


def rsync_temporary(path, downloads):
    """Whether `path` is what rsync left of a file a publish uploads (of
    the releases' files, only the release's own `downloads`)."""
    found = role(path)
    return found.kind == RSYNC_TEMPORARY and (
        role(found.meant).kind != RELEASE_FILE or found.meant in downloads)


def generations(tree, paths):
    """{package path: version} of what every earlier index generation among
    `paths` of `tree` names, and the set of those generations."""
    named, found = {}, set()
    for path in paths:
        names = generation_names(tree, path)
        if names is not None:
            named.update(names)
            found.add(path)
    return named, found


def files_of(tree, top):
    return sorted(os.path.relpath(os.path.join(base, name), tree)
                  for base, _, names in os.walk(os.path.join(tree, top)) for name in names)


def named_by_few(paths):
    paths = sorted(paths)
    more = len(paths) - NAMED_IN_A_REFUSAL
    return ", ".join(paths[:NAMED_IN_A_REFUSAL]) + (" and %d more" % more if more > 0 else "")


def keys_changed(publication):
    """Whether the served yum metadata was signed by other keys than the
    release's (more, fewer, or others): the .rpm files it lists were
    checked against those."""
    keys = {key.fingerprint for key in publication.signer.openpgp_keys}
    return any(found is not None and (found.signers != keys or found.other_signers)
               for found in publication.served[YUM].values())


def run(publication):
    destination, picture = publication.destination, Served()
    publication.picture = picture
    downloads = release_files(publication)
    picture.listing, links = destination.listing(
        (APT, YUM, os.path.join(RELEASES, publication.version)),
        (*TOP_KEYS, RELEASES, IMAGE_SIGNATURES))
    if links:
        raise Refused("%s: %s %s a symbolic link, where make publish writes: make %s the "
                      "folder or file it points to, or publish to that folder"
                      % (destination.text, named_by_few(links),
                         "is" if len(links) == 1 else "are", "it" if len(links) == 1
                         else "each"))
    os.makedirs(publication.served_tree)
    copy(publication, indexes() + image_signature_folders(publication))

    def present(tree, label, path, digest, size, what):
        del tree
        if picture.listing.get(path) != size:
            raise Refused("%s: %s is not the file %s lists (%s at the destination)"
                          % (label, path, what, "not" if path not in picture.listing else
                             "%d bytes, not %d," % (picture.listing[path], size)))
        picture.named[path] = Named(digest, size, what)

    for channel in CHANNELS:
        publication.served[APT][channel] = read_apt(publication.served_tree, "served", channel,
                                                    publication.keyring, publication.work,
                                                    present=present)
        publication.served[YUM][channel] = read_yum(publication.served_tree, "served", channel,
                                                    publication.keyring, present=present)
    served_indexes = files_of(publication.served_tree, APT) + \
        files_of(publication.served_tree, YUM)
    earlier, generation_files = generations(publication.served_tree, served_indexes)
    picture.earlier = {path: version for path, version in earlier.items()
                       if path not in picture.named}
    temporaries = {path for path in picture.listing if rsync_temporary(path, downloads)}
    # A package there that no generation names: the indexes that named it
    # are missing, or it is another tree's. Only the release's own may be
    # there unnamed (a publish of it stopped before its indexes).
    ours = set(release_packages(publication))
    strangers = {path for path in picture.listing if role(path).kind == PACKAGE} - \
        set(picture.named) - set(picture.earlier) - temporaries - ours
    if strangers:
        raise Refused("served: %s at %s %s named by no index served there: the indexes that "
                      "name them are missing or are another tree's. Restore those indexes (if a "
                      "publish of theirs stopped, run it again), or move the files out of %s/ "
                      "and %s/" % (named_by_few(strangers), destination.text,
                                   "is" if len(strangers) == 1 else "are", APT, YUM))
    # What is there of the release already must be the release's, byte
    # for byte: a version is released once.
    staged = rollout.stage_packages(publication)
    again = {path: staged.get(path) or sha256(os.path.join(publication.release, path))
             for path in ours if path in picture.listing and path not in picture.named}
    for path, source in downloads.items():
        if path in picture.listing:
            if picture.listing[path] != os.path.getsize(source):
                raise published_already(path)
            again[path] = sha256(source)
    expected = {path: named.digest for path, named in picture.named.items()}
    failed = destination.differing({**expected, **again})
    if failed & set(expected):
        path = min(failed & set(expected))
        raise Refused("served: %s is not the file %s lists" % (path, picture.named[path].index))
    if failed:
        raise published_already(min(failed))
    picture.checked = {**expected, **again}
    picture.tops = {path: sha256(os.path.join(publication.served_tree, path))
                    for path in top_files()
                    if os.path.isfile(os.path.join(publication.served_tree, path))}
    picture.owned = set(picture.named) | set(picture.earlier) | temporaries | \
        (ours & set(picture.listing)) | generation_files | \
        {path for path in served_indexes if role(path).index}
    if keys_changed(publication):
        check_rpm_signatures(publication)


def indexes_read(publication):
    """make refresh: the indexes alone, each apt channel read with the
    keyring (no package is looked at: a refresh changes none), and the
    files that sign or name the rest as they are now."""
    picture = publication.picture = Served()
    os.makedirs(publication.served_tree)
    copy(publication, indexes())

    def unread(tree, label, path, digest, size, what):
        del tree, label, path, digest, size, what

    for channel in CHANNELS:
        publication.served[APT][channel] = read_apt(publication.served_tree, "served", channel,
                                                    publication.keyring, publication.work,
                                                    present=unread)
    picture.tops = {path: sha256(os.path.join(publication.served_tree, path))
                    for path in top_files()
                    if os.path.isfile(os.path.join(publication.served_tree, path))}


def published_already(path):
    return Refused("%s is published already, with other bytes: a version is released once"
                   % path)


def check_rpm_signatures(publication):
    """After a change of keys: every served .rpm read here, by its
    checksum and its signature by the release's keys, and let go. (The
    versions that DROP= takes out need no good signature.)"""
    copy(publication, indexes() + [yum_packages(channel) for channel in CHANNELS])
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
