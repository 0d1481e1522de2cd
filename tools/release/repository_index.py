"""Writing the indexes of the APT and YUM repositories (repository_layout.py
says where they are): make release writes a release's own, make publish
the merged ones it serves. The same packages and time give the same bytes.

apt: one pool; each channel a suite whose indexes list that channel's
packages, kept by hash too (Acquire-By-Hash), so that a client reading the
Release of one generation finds that generation's indexes while the next
is uploaded. apt-ftparchive keeps the three newest generations of each.
yum: a repository per channel, its metadata under names that hold their
checksums; createrepo_c keeps earlier generations' files when asked to.
"""

import email.utils
import gzip
import hashlib
import os
import re
from xml.sax.saxutils import escape

from debian import deb822

import targets
from repository_layout import APT_TOP_FILES, COMPONENT, suite

# The generations of each index a destination keeps: the newest and the
# two before it, so that a client that read the InRelease or repomd.xml of
# either of those just before a publish finds every file it names.
GENERATIONS_KEPT = 3

ORIGIN = {"Origin": "Quorvane", "Label": "Quorvane Agent", "Components": COMPONENT,
          "Description": "Quorvane Agent releases", "Acquire-By-Hash": "yes"}


def stanzas(text):
    """The paragraphs of a deb822 text (a Packages index), each as Debian's
    python3-debian writes it back: as apt-ftparchive wrote it."""
    return [paragraph.dump() for paragraph in deb822.Deb822.iter_paragraphs(
        text.splitlines(keepends=True), use_apt_pkg=False)]


def fields(stanza):
    """The fields of a paragraph (a Packages stanza, a Release), a value
    of several lines whole."""
    return deb822.Deb822(stanza)


# apt's staged rollouts: a share of the machines takes a stanza's version.
PHASED = "Phased-Update-Percentage"


def without_phase(stanza):
    paragraph = fields(stanza)
    if PHASED in paragraph:
        del paragraph[PHASED]
    return paragraph.dump()


def phase(stanza, percent):
    """`stanza` with Phased-Update-Percentage at `percent`, after its
    Version field."""
    phased = deb822.Deb822()
    for name, value in fields(without_phase(stanza)).items():
        phased[name] = value
        if name == "Version":
            phased[PHASED] = str(percent)
    return phased.dump()


def architectures():
    return [row.deb for row in targets.linux_targets()]


def pool_entries(run, apt):
    """Each architecture's index entries of every .deb of the pool in
    `apt`, {architecture: {pool path: entry}}, as apt-ftparchive writes
    them."""
    listed = {}
    for architecture in architectures():
        index = run(["apt-ftparchive", "--arch", architecture, "packages", "pool"], apt)
        listed[architecture] = {fields(stanza)["Filename"]: stanza
                                for stanza in stanzas(index.decode("utf-8"))}
    return listed


def write_apt(run, apt, channels, times, entries=None, phased=None, valid_for=None):
    """The suites of `channels` ({channel: the pool paths of its .deb
    files}) in `apt`; each suite's Release dated `times`[channel]. Each
    package's index entry is taken from `entries` (as pool_entries gives
    them: a publish has those of what it serves and of the release), or
    else from the pool in `apt`, which then holds every one of them.
    Earlier generations' by-hash files there stay, up to apt-ftparchive's
    keep. `phased` ({channel: {pool path: percent}}) gives stanzas their
    Phased-Update-Percentage; `valid_for` (seconds) gives each Release a
    Valid-Until that long after its Date. `run(command, cwd)` runs a tool
    and returns its output."""
    every = architectures()
    listed = entries if entries is not None else pool_entries(run, apt)
    for channel, debs in sorted(channels.items()):
        folder = os.path.join(apt, suite(channel))
        for architecture in every:
            phases = (phased or {}).get(channel, {})
            chosen = [phase(listed[architecture][path], phases[path]) if path in phases else
                      listed[architecture][path] for path in sorted(debs)
                      if path in listed[architecture]]
            text = "\n".join(chosen).encode("utf-8")
            binary = os.path.join(folder, COMPONENT, "binary-" + architecture)
            os.makedirs(binary, exist_ok=True)
            with open(os.path.join(binary, "Packages"), "wb") as plain:
                plain.write(text)
            with open(os.path.join(binary, "Packages.gz"), "wb") as packed:
                # No name and no time in the gzip header.
                with gzip.GzipFile(filename="", mode="wb", fileobj=packed,
                                   mtime=0) as compressed:
                    compressed.write(text)
        write_release(run, apt, channel, times[channel], valid_for)


def write_release(run, apt, channel, time, valid_for=None):
    """The Release of `channel`'s suite in `apt`, over the indexes there,
    dated `time`; valid for `valid_for` seconds from then, when given
    (Valid-Until)."""
    release = {**ORIGIN, "Suite": channel, "Codename": channel,
               "Architectures": " ".join(architectures()),
               "Date": email.utils.formatdate(time, usegmt=True)}
    options = ["-o", "APT::FTPArchive::DoByHash=true",
               "-o", "APT::FTPArchive::By-Hash-Keep=%d" % GENERATIONS_KEPT]
    if valid_for:
        # ValidTime only makes apt-ftparchive write the field, which it
        # would date from its own clock: its value is given outright.
        release["Valid-Until"] = email.utils.formatdate(time + valid_for, usegmt=True)
        options += ["-o", "APT::FTPArchive::Release::ValidTime=%d" % valid_for]
    for name, value in release.items():
        options += ["-o", "APT::FTPArchive::Release::%s=%s" % (name, value)]
    folder = os.path.join(apt, suite(channel))
    for name in APT_TOP_FILES:
        if os.path.exists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))
    text = run(["apt-ftparchive", *options, "release", suite(channel)], apt)
    with open(os.path.join(folder, "Release"), "wb") as written:
        written.write(text)


def write_yum(run, folder, time, names=None):
    """The metadata of the yum repository `folder` (its packages/ below it),
    at `time`; earlier generations' metadata files stay. `names`: the
    repository's .rpm files, when packages/ holds only the new ones; the
    others are as the metadata there lists them already."""
    update = []
    if names is not None:
        listing = os.path.join(folder, os.pardir, os.path.basename(folder) + "-packages")
        with open(listing, "w", encoding="utf-8") as written:
            written.write("".join("packages/%s\n" % name for name in sorted(names)))
        update = ["--update", "--skip-stat", "--pkglist", os.path.abspath(listing)]
    run(["createrepo_c", "--quiet", "--no-database", "--general-compress-type", "gz",
         "--retain-old-md", str(GENERATIONS_KEPT - 1), *update,
         "--revision", str(time), "--set-timestamp-to-revision", folder], None)
    if update:
        os.remove(listing)


# A metalink's one mirror, which librepo passes over (it fetches no
# rsync:// address): the machine's own baseurl= is where repomd.xml is
# fetched from, and the metalink lists a mirror only because librepo
# checks repomd.xml against a metalink that lists one.
METALINK_MIRROR = "rsync://mirror.invalid/quorvane/%s/repodata/repomd.xml"


def write_metalink(folder, channel):
    """repodata/repomd.xml.metalink of the yum repository `folder`: the
    size and checksums of its repomd.xml, as dnf (librepo) checks the
    repomd.xml it fetches against them. One there already with these
    bytes is left as it is."""
    with open(os.path.join(folder, "repodata", "repomd.xml"), "rb") as metadata:
        data = metadata.read()
    revision = re.search(rb"<revision>([0-9]+)</revision>", data)
    text = """<?xml version="1.0" encoding="utf-8"?>
<metalink version="3.0" xmlns="http://www.metalinker.org/" type="dynamic" \
xmlns:mm0="http://fedorahosted.org/mirrormanager">
 <files>
  <file name="repomd.xml">
   <mm0:timestamp>%s</mm0:timestamp>
   <size>%d</size>
   <verification>
    <hash type="sha256">%s</hash>
    <hash type="sha512">%s</hash>
   </verification>
   <resources maxconnections="1">
    <url protocol="rsync" type="rsync" preference="100">%s</url>
   </resources>
  </file>
 </files>
</metalink>
""" % (revision.group(1).decode() if revision else "0", len(data),
       hashlib.sha256(data).hexdigest(), hashlib.sha512(data).hexdigest(),
       escape(METALINK_MIRROR % channel))
    path = os.path.join(folder, "repodata", "repomd.xml.metalink")
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as there:
            if there.read() == text:
                return  # as it is, its time too: nothing to upload
    with open(path, "w", encoding="utf-8") as written:
        written.write(text)
