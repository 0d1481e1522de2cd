"""The indexes of each channel that changed, written and signed in the new
tree, from the entries of the served indexes and the release's (the
packages served already are not here to read); make refresh signs the
top indexes of apt's channels anew, and nothing else.

Each index signed is dated later than every generation served: a cache,
a mirror or an edge that still hands out the one before cannot undo it
(apt keeps what it has when handed an older InRelease, but takes back one
of the same Date). So it is dated now, by the publish's clock, or a
second after what is served where that is later, whatever the release's
own time; yum's repomd.xml <revision> likewise.

apt's indexes may carry Valid-Until (VALID_FOR=): after that, apt
refuses them and keeps what it has, so that an edge that stopped
following the destination shows as stale instead of serving an old
generation for ever. The validity is kept with what is served: each
InRelease's Valid-Until less its Date. dnf and zypper read no such field.

dnf takes an older repomd.xml as readily as a newer one. Each yum channel
has a metalink, which names its current repomd.xml by size and checksum
and which every cache is told to ask the origin for each time: dnf,
subscribed with it, refuses any other repomd.xml, so that an edge that
holds an older one stops the machine loudly instead of taking it back."""

import email.utils
import os
import shutil
import time

import repository_index
from checksums import sha256
from repository_index import without_phase
from repository_reader import release_sums, signed_text
from repository_layout import APT, CHANNELS, YUM, in_release, yum
from tool import Refused


# What is served may be dated this second or the next (a publish or
# refresh just before): the clock is waited for that long, so that no
# index is dated ahead of the clocks that read it (apt refuses an
# InRelease from the future).
CATCH_UP_SECONDS = 5


def signing_clock(publication):
    """Now, once the clock has passed every Date and revision served, when
    it is that close to them."""
    newest = max((found.time for kind in (APT, YUM) for found in publication.served[kind].values()
                  if found is not None), default=0)
    behind = newest + 1 - time.time()
    if 0 < behind <= CATCH_UP_SECONDS:
        time.sleep(behind)
    elif behind > 0:
        publication.warn("what is served is dated %s, ahead of this machine's clock: what is "
                         "signed now is dated after it, which machines refuse until their "
                         "clocks reach it" % stamp(newest))
    return time.time()


def channel_time(publication, kind, channel):
    """When the indexes of `channel` of `kind` are signed now."""
    served = publication.served[kind][channel]
    return max(int(publication.signing_clock), served.time + 1 if served else 0)


def served_validity(found):
    """The validity, in seconds, of the served apt channel `found`; 0 for
    none."""
    if found is None or found.valid_until is None:
        return 0
    return max(found.valid_until - found.time, 0)


def validity(publication):
    """How long apt's indexes signed now stay valid, in seconds (0: no
    Valid-Until): VALID_FOR= when given, else what is served (the newest
    InRelease's)."""
    given = getattr(publication.settings, "valid_for", None)
    if given is not None:
        return given
    served = [found for found in publication.served[APT].values() if found is not None]
    if not served:
        return 0
    return served_validity(max(served, key=lambda found: found.time))


def resigned(publication):
    """The apt channels whose indexes are signed anew for their validity
    alone: every one served, when VALID_FOR= is given, or when one served
    is not as valid as the rest (a publish that was stopped)."""
    given = getattr(publication.settings, "valid_for", None) is not None
    return {(APT, channel) for channel, found in publication.served[APT].items()
            if found is not None and channel in publication.merged[APT] and
            (given or served_validity(found) != publication.valid_for)}


def run(publication):
    def run_tool(command, cwd):
        return publication.run(command, command[0], cwd=cwd, capture=True)

    publication.valid_for = validity(publication)
    publication.changed |= resigned(publication)
    if publication.changed:
        publication.signing_clock = signing_clock(publication)
    apt = {channel for kind, channel in publication.changed if kind == APT}
    if apt:
        times = {channel: channel_time(publication, APT, channel) for channel in apt}
        repository_index.write_apt(run_tool, os.path.join(publication.new_tree, APT),
                                   {channel: set(publication.merged[APT][channel][0])
                                    for channel in apt}, times, entries(publication),
                                   publication.phased, publication.valid_for)
        for channel in sorted(apt):
            publication.signer.sign_suite(publication.new_tree, channel, times[channel])
            publication.signed[channel] = times[channel]
    for channel in sorted(channel for kind, channel in publication.changed if kind == YUM):
        at = channel_time(publication, YUM, channel)
        repository_index.write_yum(run_tool, os.path.join(publication.new_tree, yum(channel)), at,
                                   set(publication.merged[YUM][channel][0]))
        publication.signer.sign_repository(publication.new_tree, channel, at)
    # Each yum channel's metalink, written anew from its repomd.xml (the
    # same bytes for the same repomd.xml): one served before metalinks were
    # gets one.
    for channel in CHANNELS:
        folder = os.path.join(publication.new_tree, yum(channel))
        if os.path.isfile(os.path.join(folder, "repodata", "repomd.xml")):
            repository_index.write_metalink(folder, channel)


def refresh(publication):
    """make refresh: each served apt channel's Release dated now, with its
    validity, and signed by the keys that signed it, in the new tree (a
    copy of the served indexes); no other file changes. Nothing to
    refresh without a validity."""
    publication.valid_for = validity(publication)
    if not publication.valid_for:
        publication.nothing = True
        return
    publication.signing_clock = signing_clock(publication)
    keys = {key.fingerprint for key in publication.signer.openpgp_keys}
    shutil.copytree(publication.served_tree, publication.new_tree, symlinks=True)
    apt = os.path.join(publication.new_tree, APT)
    for channel in CHANNELS:
        found = publication.served[APT][channel]
        if found is None:
            continue
        if found.signers != keys or found.other_signers:
            # Machines trust the keys it is signed with, which may be more.
            raise Refused("served: %s is signed by other keys than OPENPGP_KEY's: give the "
                          "keys it is signed with" % in_release(channel))
        named_by_served(publication, channel)
        at = channel_time(publication, APT, channel)
        repository_index.write_release(
            lambda command, cwd: publication.run(command, command[0], cwd=cwd, capture=True),
            apt, channel, at, publication.valid_for)
        publication.signer.sign_suite(publication.new_tree, channel, at)
        publication.signed[channel] = at


def named_by_served(publication, channel):
    """The plain indexes of `channel` in the new tree made those that the
    served InRelease names (from their by-hash copies), so that the Release
    written over them names what the destination serves: a publish that
    stopped before its InRelease leaves the next generation's there."""
    text, _ = signed_text(publication.keyring,
                          os.path.join(publication.served_tree, in_release(channel)),
                          os.path.join(publication.work, "served-Release-" + channel))
    suite = os.path.join(publication.new_tree, os.path.dirname(in_release(channel)))
    for name, (digest, _) in release_sums(text or "").items():
        plain = os.path.join(suite, name)
        by_hash = os.path.join(os.path.dirname(plain), "by-hash", "SHA256", digest)
        if os.path.isfile(by_hash) and not (os.path.isfile(plain) and sha256(plain) == digest):
            shutil.copy2(by_hash, plain)


def due(publication):
    """What to say of the validity of the channels just signed: until when
    each is valid, and when the next make refresh is due (when half of it
    has gone, so that a refresh missed or refused leaves time for the
    next)."""
    if not publication.valid_for or not publication.signed:
        return []
    lines = ["apt %s: valid until %s" % (channel, stamp(at + publication.valid_for))
             for channel, at in sorted(publication.signed.items())]
    # A channel left as it was may be due before those just signed.
    dates = {channel: found.time for channel, found in publication.served[APT].items()
             if found is not None}
    dates.update(publication.signed)
    first = min(dates.values())
    lines.append("run make refresh DESTINATION=%s before %s (VALID_FOR=%s is kept)"
                 % (publication.destination.text, stamp(first + publication.valid_for // 2),
                    spelled(publication.valid_for)))
    return lines


def stamp(at):
    return email.utils.formatdate(at, usegmt=True)


def spelled(seconds):
    """A validity as VALID_FOR= spells it."""
    for unit, length in (("d", 86400), ("h", 3600), ("m", 60)):
        if seconds % length == 0:
            return "%d%s" % (seconds // length, unit)
    return "%ds" % seconds


def entries(publication):
    """Each .deb's index entry, by architecture, as the served indexes and
    the release's give them (without a phase, which is each channel's:
    publication.phased): the pool itself is not here."""
    found = {}
    for listed in (publication.served[APT], publication.released[APT]):
        for channel in listed.values():
            for architecture, stanzas in (channel.stanzas if channel else {}).items():
                found.setdefault(architecture, {}).update(
                    {path: without_phase(stanza) for path, stanza in stanzas.items()})
    return found

