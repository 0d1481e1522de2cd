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
import os
import re

import targets
from repository_layout import APT_TOP_FILES, COMPONENT, suite

ORIGIN = {"Origin": "Quorvane", "Label": "Quorvane Agent", "Components": COMPONENT,
          "Description": "Quorvane Agent releases", "Acquire-By-Hash": "yes"}


def stanzas(text):
    """The paragraphs of a deb822 text, each as it is written."""
    return [paragraph.strip("\n") + "\n" for paragraph in re.split(r"\n\s*\n", text)
            if paragraph.strip()]


def fields(stanza):
    found = {}
    for line in stanza.splitlines():
        if line[:1] not in (" ", "\t", "") and ":" in line:
            name, value = line.split(":", 1)
            found[name] = value.strip()
    return found


def architectures():
    return [row.deb for row in targets.linux_targets()]


def write_apt(run, apt, channels, times):
    """The suites of `channels` ({channel: the pool paths of its .deb
    files}) in `apt`, whose pool holds every one of them; each suite's
    Release dated `times`[channel]. Earlier generations' by-hash files
    there stay, up to apt-ftparchive's keep. `run(command, cwd)` runs a
    tool and returns its output."""
    every = architectures()
    listed = {}
    for architecture in every:
        index = run(["apt-ftparchive", "--arch", architecture, "packages", "pool"], apt)
        listed[architecture] = stanzas(index.decode("utf-8"))
    for channel, debs in sorted(channels.items()):
        folder = os.path.join(apt, suite(channel))
        for name in APT_TOP_FILES:
            if os.path.exists(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))
        for architecture in every:
            chosen = sorted((stanza for stanza in listed[architecture]
                             if fields(stanza).get("Filename") in debs),
                            key=lambda stanza: fields(stanza)["Filename"])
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
        release = {**ORIGIN, "Suite": channel, "Codename": channel,
                   "Architectures": " ".join(every),
                   "Date": email.utils.formatdate(times[channel], usegmt=True)}
        options = ["-o", "APT::FTPArchive::DoByHash=true"]
        for name, value in release.items():
            options += ["-o", "APT::FTPArchive::Release::%s=%s" % (name, value)]
        text = run(["apt-ftparchive", *options, "release", suite(channel)], apt)
        with open(os.path.join(folder, "Release"), "wb") as written:
            written.write(text)


# Generations of yum metadata kept beside the newest, as apt keeps by-hash.
YUM_GENERATIONS_KEPT = 2


def write_yum(run, folder, time):
    """The metadata of the yum repository `folder` (its packages/ below it),
    at `time`; earlier generations' metadata files stay."""
    run(["createrepo_c", "--quiet", "--no-database", "--general-compress-type", "gz",
         "--retain-old-md", str(YUM_GENERATIONS_KEPT),
         "--revision", str(time), "--set-timestamp-to-revision", folder], None)
