"""Reading a channel of the APT and YUM repositories as a client does,
trusting nothing that a key of the keyring does not vouch for: the signed
Release or repomd.xml, then each index by the checksum it lists, then each
package by the checksum its index lists (and each .rpm by its own
signature). make publish reads the release, what is served, and the tree
it is about to upload this way.

A fault stops with Refused, naming the file."""

import email.utils
import gzip
import os
import re
import xml.etree.ElementTree as ElementTree
import zlib

from debian import deb822

import openpgp
import signatures
from checksums import digest_of
from repository_index import architectures, fields, stanzas
from repository_layout import (APT, BY_HASH, BY_HASH_SUMS, COMPONENT, PACKAGES, YUM,
                               in_release, pool, release_file, release_signature, repomd,
                               repomd_signature, role, yum)
from tool import Refused

DEB_NAME = re.compile(r"(%s)_[A-Za-z0-9.+~-]+_[a-z0-9]+\.deb" % "|".join(PACKAGES))
RPM_NAME = re.compile(r"(%s)-[A-Za-z0-9.+~_-]+\.[a-z0-9_]+\.rpm" % "|".join(PACKAGES))
REPO = "{http://linux.duke.edu/metadata/repo}"
COMMON = "{http://linux.duke.edu/metadata/common}"


class Channel:
    """What a channel of one kind lists: its time, and its packages, each
    by its path below the repository with its SHA-256; `versions` and
    `sizes` by package path; `indexes`: each index file with the packages
    it lists; `signers`: the keys whose signatures of it are good, and
    `other_signers`: whether keys outside the keyring signed it too. For apt,
    `stanzas`: each architecture's index entries, by package path, and
    `valid_until`: its Valid-Until, None without one."""

    def __init__(self, time, verdict):
        self.time, self.signers, self.other_signers = time, verdict.signers, verdict.others
        self.valid_until = None
        self.packages, self.versions, self.sizes, self.indexes = {}, {}, {}, {}
        self.stanzas = {}


def in_tree(tree, label, path, digest, size, what):
    """A package file of `tree`, read there: its path, when it is the file
    `what` lists (by its checksum; `size` is implied)."""
    del size
    return checked_file(tree, label, path, digest, what)


def regular_file(path):
    return os.path.isfile(path) and not os.path.islink(path)


def checked_file(tree, label, path, digest, what, algorithm="sha256"):
    full = os.path.join(tree, path)
    if not regular_file(full) or digest_of(full, algorithm) != digest:
        raise Refused("%s: %s is not the file %s lists" % (label, path, what))
    return full


def not_signed(label, name, verdict):
    """The refusal of a file whose signatures are not good."""
    return Refused("%s: %s is not signed by the release's key%s"
                   % (label, name, ": it is " + verdict.why if verdict.why else ""))


def signed_text(keyring, path, output):
    """(the text a signed file signs, or None; the Verdict)."""
    if os.path.exists(output):
        os.remove(output)
    verdict = openpgp.signed_by(keyring, path, output=output)
    if not verdict.good:
        return None, verdict
    with open(output, encoding="utf-8") as verified:
        return verified.read(), verdict


def date(text):
    """A Release's date field, in seconds since 1970; None when it has none
    to read."""
    parsed = email.utils.parsedate_tz(text) if text else None
    return email.utils.mktime_tz(parsed) if parsed else None


def release_sums(text, hash_name="SHA256"):
    """The `hash_name` section of a Release (SHA256, SHA512):
    {path: (digest, size)}."""
    return {entry["name"]: (entry[hash_name.lower()], int(entry["size"]))
            for entry in deb822.Release(text).get(hash_name, ())}


def read_apt(tree, label, channel, keyring, work, plain_too=False, present=in_tree):
    """The apt suite of `channel` in `tree` (`label` in what it says), or
    None when it has none.
    `plain_too`: the unsigned Release and Release.gpg must agree as well,
    and every index must be there by hash.
    `present(tree, label, path, digest, size, what)`: how a package file
    that an index lists is checked (by default, read in the tree); the path
    of the file read, or None when it is not here to read."""
    where = os.path.join(tree, in_release(channel))
    if not os.path.exists(where):
        return None
    text, verdict = signed_text(keyring, where, os.path.join(work, "Release-%s" % channel))
    if text is None:
        raise not_signed(label, in_release(channel), verdict)
    said = fields(text)
    found = Channel(date(said.get("Date", "")) or 0, verdict)
    found.valid_until = date(said.get("Valid-Until", ""))
    if plain_too:
        plain = os.path.join(tree, release_file(channel))
        with open(plain, encoding="utf-8") as unsigned:
            if unsigned.read() != text or not openpgp.signed_by(
                    keyring, os.path.join(tree, release_signature(channel)), plain).good:
                raise Refused("%s: %s and its Release.gpg are not what InRelease signs"
                              % (label, release_file(channel)))
    listed = release_sums(text)
    suite = os.path.dirname(in_release(channel))
    if plain_too:
        for name, (hashed, _) in sorted(listed.items()):
            checked_file(tree, label, os.path.join(suite, name), hashed, "InRelease")
    # Every copy by hash, by each hash: apt fetches by whichever is the
    # strongest the Release lists. A plain copy of a tree may have none.
    for hash_name, algorithm in BY_HASH_SUMS.items():
        for name, (hashed, _) in sorted(release_sums(text, hash_name).items()):
            by_hash = os.path.join(suite, os.path.dirname(name), "by-hash", hash_name, hashed)
            if plain_too or os.path.lexists(os.path.join(tree, by_hash)):
                checked_file(tree, label, by_hash, hashed, "InRelease", algorithm)
    for architecture in architectures():
        index = "%s/binary-%s/Packages" % (COMPONENT, architecture)
        if index not in listed:
            raise Refused("%s: %s lists no %s" % (label, in_release(channel), index))
        digest, _ = listed[index]
        path = os.path.join(suite, index)
        # By hash, as apt reads it: the plain name may be the next
        # generation's already, while an upload is under way.
        by_hash = os.path.join(suite, os.path.dirname(index), "by-hash", "SHA256", digest)
        full = checked_file(tree, label, by_hash if os.path.isfile(os.path.join(tree, by_hash))
                            else path, digest, "InRelease")
        with open(full, encoding="utf-8") as packages:
            entries = stanzas(packages.read())
        found.indexes[path] = set()
        found.stanzas[architecture] = {}
        for entry in entries:
            package = fields(entry)
            filename = package.get("Filename", "")
            folder, name = os.path.split(filename)
            match = DEB_NAME.fullmatch(name)
            size = package.get("Size", "")
            if not match or folder != pool(match.group(1)) or not size.isdigit():
                raise Refused("%s: %s lists an unexpected file %r" % (label, path,
                                                                     filename))
            present(tree, label, os.path.join(APT, filename), package.get("SHA256", ""),
                    int(size), path)
            found.packages[filename] = package["SHA256"]
            found.versions[filename] = (match.group(1), package.get("Version", ""))
            found.sizes[filename] = int(size)
            found.indexes[path].add(filename)
            found.stanzas[architecture][filename] = entry
    return found


def rpm_not_signed(label, path, verdict):
    """The refusal of an .rpm whose signatures are not good."""
    return Refused("%s: %s is not signed by the release's key%s"
                   % (label, path, ": it is " + verdict.why if verdict.why else
                      " (after a change of key, DROP= the versions signed by the old key "
                      "alone)"))


def read_yum(tree, label, channel, keyring, rpm_signed=None, present=in_tree):
    """The yum repository of `channel` in `tree` (`label` in what it says),
    or None when it has none.
    `rpm_signed(path, digest)`: the Verdict on an .rpm's signatures by the
    keyring (by default, signatures.rpm_signed_by), for each .rpm that is
    here to read.
    `present`: as read_apt's."""
    where = os.path.join(tree, repomd(channel))
    if not os.path.exists(where):
        return None
    verdict = openpgp.signed_by(keyring, os.path.join(tree, repomd_signature(channel)), where)
    if not verdict.good:
        raise not_signed(label, repomd(channel), verdict)
    try:
        metadata = ElementTree.parse(where).getroot()
        revision = metadata.findtext(REPO + "revision") or "0"
        found = Channel(int(revision) if revision.isdigit() else 0, verdict)
        data = {entry.get("type"): (entry.find(REPO + "location").get("href"),
                                    entry.findtext(REPO + "checksum"))
                for entry in metadata.findall(REPO + "data")}
    except (ElementTree.ParseError, AttributeError) as failure:
        raise Refused("%s: cannot read %s: %s" % (label, repomd(channel), failure)) \
            from None
    if "primary" not in data:
        raise Refused("%s: %s names no primary metadata" % (label, repomd(channel)))
    for kind, (href, digest) in sorted(data.items()):
        if not re.fullmatch(r"repodata/[0-9a-f]{64}-[a-z_]+\.xml(\.gz)?", href or ""):
            raise Refused("%s: %s names an unexpected file %r" % (label,
                                                                 repomd(channel), href))
        checked_file(tree, label, os.path.join(yum(channel), href), digest, "repomd.xml")
    primary = os.path.join(yum(channel), data["primary"][0])
    try:
        with gzip.open(os.path.join(tree, primary)) as packed:
            listed = ElementTree.parse(packed).getroot()
    except (OSError, EOFError, ElementTree.ParseError) as failure:
        raise Refused("%s: cannot read %s: %s" % (label, primary, failure)) from None
    found.indexes[primary] = set()
    for package in listed.findall(COMMON + "package"):
        href = package.find(COMMON + "location").get("href", "")
        folder, name = os.path.split(href)
        digest = package.findtext(COMMON + "checksum") or ""
        size = package.find(COMMON + "size")
        size = size.get("package", "") if size is not None else ""
        if folder != "packages" or not RPM_NAME.fullmatch(name) or not size.isdigit():
            raise Refused("%s: %s lists an unexpected file %r" % (label, primary, href))
        full = present(tree, label, os.path.join(yum(channel), href), digest, int(size),
                       primary)
        if full is None:
            verdict = openpgp.Verdict(True)  # vouched for where it is
        else:
            verdict = rpm_signed(full, digest) if rpm_signed else \
                signatures.rpm_signed_by(full, keyring)
        if not verdict.good:
            raise rpm_not_signed(label, os.path.join(yum(channel), href), verdict)
        version = package.find(COMMON + "version")
        found.packages[name] = digest
        found.sizes[name] = int(size)
        found.versions[name] = (package.findtext(COMMON + "name"), version.get("ver"))
        found.indexes[primary].add(name)
    return found


def generation_names(tree, path):
    """{package path below the destination: its version} of what the
    index generation `path` of `tree` names; None when `path` is none. One
    whose bytes are not what its name says, or that cannot be read, is
    refused: it is the publish's own file, damaged."""
    found = role(path)
    if not found.generation:
        return None
    full = os.path.join(tree, path)
    damaged = "served: %s is damaged (%%s): it is an index of an earlier generation, kept " \
              "for clients that read an older InRelease or repomd.xml: remove it there, " \
              "then run make publish again" % path
    if digest_of(full, found.algorithm) != found.digest:
        raise Refused(damaged % "its bytes are not the checksum it is named by")
    try:
        with open(full, "rb") as index:
            data = index.read()
        if data[:2] == b"\x1f\x8b":
            data = gzip.decompress(data)
        if found.kind == BY_HASH:
            return package_entries(data.decode("utf-8"))
        if not path.endswith("-primary.xml.gz"):
            return {}
        channel = path.split("/")[1]
        return {os.path.join(YUM, channel, package.find(COMMON + "location").get("href", "")):
                package.find(COMMON + "version").get("ver", "")
                for package in ElementTree.fromstring(data).iter(COMMON + "package")}
    except (OSError, EOFError, zlib.error, UnicodeDecodeError, ElementTree.ParseError,
            AttributeError) as failure:
        raise Refused(damaged % (failure or type(failure).__name__)) from None


def package_entries(text):
    """{package path below the destination: its version} of an apt index."""
    return {os.path.join(APT, fields(stanza)["Filename"]): fields(stanza).get("Version", "")
            for stanza in stanzas(text) if "Filename" in fields(stanza)}
