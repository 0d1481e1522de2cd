"""The new tree, uploaded with rsync in an order that never shows a client
an index whose files are not there yet:

  1. the release's downloads, the packages, the keyring
  2. the indexes by hash, and the yum metadata (unique names)
  3. the plain indexes (clients that do not fetch by hash)
  4. Release and Release.gpg (apt reads InRelease)
  5. InRelease, which names everything else, one file that is whole at
     once; repomd.xml and its signature, one after the other (dnf reads
     them as two files: a client that reads the one just before and the
     other just after that instant fails once, and reads the next time)

then what nothing names any more is removed, at the destination: packages
that no kept index generation lists, and generations older than those
kept (apt-ftparchive and createrepo_c already left them out of the new
tree). The new tree holds the indexes and the release's files; the
packages served already stay where they are, named by its indexes. Each
step is whole files put into place at its end (--delay-updates); a
publish that is stopped at any point leaves the old generation working,
and the next one completes it."""

import gzip
import os
import re
import xml.etree.ElementTree as ElementTree

from checksums import files_under
from repository_index import fields, stanzas
from repository_layout import APT, APT_TOP_FILES, RELEASES, YUM, YUM_TOP_FILES
from repository_reader import COMMON

SIGNATURES_FIRST = ("Release", "Release.gpg")


def phase(path):
    """The upload step (1 to 5) of a file of the new tree."""
    name = os.path.basename(path)
    parts = path.split("/")
    if parts[0] == APT and parts[1:2] == ["dists"]:
        if name in APT_TOP_FILES:
            return 4 if name in SIGNATURES_FIRST else 5
        return 2 if "by-hash" in parts else 3
    if parts[0] == YUM and len(parts) > 2 and parts[2] == "repodata":
        if name in YUM_TOP_FILES:
            return 4 if name in SIGNATURES_FIRST else 5
        return 2
    return 1


def named_packages(new):
    """Every package an index of the new tree names, in any generation it
    keeps: by-hash Packages files, yum primary metadata."""
    named = set()
    for path in files_under(new):
        full = os.path.join(new, path)
        if path.startswith(APT + "/dists/") and ("/by-hash/" in path or
                                                  os.path.basename(path) == "Packages"):
            with open(full, "rb") as index:
                data = index.read()
            if data[:2] == b"\x1f\x8b":
                data = gzip.decompress(data)
            for stanza in stanzas(data.decode("utf-8", "replace")):
                if "Filename" in fields(stanza):
                    named.add(os.path.join(APT, fields(stanza)["Filename"]))
        elif re.fullmatch(r"%s/[^/]+/repodata/[0-9a-f]{64}-primary\.xml\.gz" % YUM, path):
            channel = path.split("/")[1]
            with gzip.open(full) as packed:
                for package in ElementTree.parse(packed).getroot().iter(COMMON + "location"):
                    named.add(os.path.join(YUM, channel, package.get("href", "")))
    return named


def unnamed(new):
    """The packages of the new tree that no index names."""
    named = named_packages(new)
    return [path for path in files_under(new)
            if path.endswith((".deb", ".rpm")) and not path.startswith(RELEASES + "/")
            and path not in named]


def rsync(publication, *arguments):
    limit = publication.settings.bwlimit
    return ["rsync", "--links", "--times", *(["--bwlimit=" + limit] if limit else []),
            *arguments]


def run(publication):
    new, destination = publication.new_tree, publication.destination
    for path in unnamed(new):
        os.remove(os.path.join(new, path))
    listed = files_under(new)
    for step in range(1, 6):
        files = [path for path in listed if phase(path) == step]
        if not files:
            continue
        listing = os.path.join(publication.work, "upload-%d" % step)
        with open(listing, "wb") as written:
            written.write(b"".join(os.fsencode(path) + b"\0" for path in files))
        publication.run(rsync(publication, "--delay-updates", "--from0",
                              "--files-from=" + listing, new + "/", destination.rsync() + "/"),
                        "uploading to %s (step %d)" % (destination.text, step))
    # What the destination held below apt/ and yum/ that the new tree
    # neither has nor names goes, there.
    kept = set(listed) | named_packages(new)
    destination.remove(publication, sorted(path for path in publication.served_listing
                                           if path not in kept))
