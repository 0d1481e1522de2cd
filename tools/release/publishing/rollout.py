"""Staged rollouts (ROLLOUT=<percent>): a release's version reaches a
share of the apt machines on the stable channel first. apt reads
Phased-Update-Percentage on a package's stanza, and a machine takes the
version when a number it draws from the source package's name, the
version and its machine-id falls under it, so the same machines stay in
the first share as it grows. dnf, zypper and the image's floating tags
have no such thing: they take the version when its rollout is whole.

The state is the served indexes': the stanzas of apt's stable channel
that carry the field. A rollout is a publish of the same release with
another ROLLOUT=: only indexes change. A newer version published to
stable ends the older one's rollout: its stanzas lose the field (machines
that took it keep it; the others go to the newer version, at its share).
A prerelease channel is never phased."""

import package_versions
from repository_index import PHASED, fields
from repository_layout import APT, PACKAGES, STABLE, YUM, channels

WHOLE = 100


def phases(channel):
    """{package path: percent} of a read apt channel's phased stanzas."""
    found = {}
    for stanzas in (channel.stanzas.values() if channel else ()):
        for path, stanza in stanzas.items():
            value = fields(stanza).get(PHASED)
            if value is not None and value.isdigit():
                found[path] = int(value)
    return found


def whole(publication):
    """Whether the release's version goes to every machine now."""
    return publication.rollout >= WHOLE


def halted(publication):
    """Whether ROLLOUT=0 halts the release's rollout. apt draws each
    machine's number from 0 to 100 and takes a version when it is not above
    the field's percent, so at 0 about one machine in a hundred would still
    take it: halted, the version is out of apt's stable channel instead
    (its packages stay in the pool, which the prerelease channel and the
    earlier index generations name; machines that took it keep it)."""
    return publication.rollout == 0


def release_channels(publication, kind):
    """The channels the release's packages go to: a stable version goes to
    yum's stable channel only once its rollout is whole, and to apt's while
    it is not halted."""
    found = channels(publication.version)
    if (kind == YUM and not whole(publication)) or (kind == APT and halted(publication)):
        found = tuple(channel for channel in found if channel != STABLE)
    return found


def held_back(publication, kind, channel):
    """The release's packages that `channel` of `kind` serves and this
    publish takes out: those of apt's stable channel when halted."""
    if kind == APT and channel == STABLE and halted(publication) and \
            STABLE in channels(publication.version):
        return set(publication.released[APT][STABLE].packages)
    return set()


def plan(publication):
    """The phases of apt's stable channel after this publish, {package
    path: percent}: the release's own packages at ROLLOUT= when it is under
    100; the served phases of higher versions (a rollout of a newer version
    goes on); none for lower ones (replaced by the release)."""
    if STABLE not in channels(publication.version) or STABLE not in publication.merged[APT]:
        return {}
    listed, versions = publication.merged[APT][STABLE]
    released = set(publication.released[APT][STABLE].packages)
    spelled = release_version(publication)
    planned = {}
    for path, percent in phases(publication.served[APT][STABLE]).items():
        if path in listed and path not in released and \
                package_versions.in_order({versions[path][1], spelled})[-1] != spelled:
            planned[path] = percent
    if not whole(publication) and not halted(publication):
        planned.update({path: publication.rollout for path in released})
    return planned


def release_version(publication):
    """The release's version, as the stable channel's packages spell it."""
    spelled, = {version for name, version in publication.released[APT][STABLE].versions.values()
                if name == PACKAGES[0]}
    return spelled


def rolling(channel_phases, versions):
    """{version: percent} of quorvane-agent that `channel_phases` phase."""
    return {versions[path][1]: percent for path, percent in channel_phases.items()
            if path in versions and versions[path][0] == PACKAGES[0]}


def said(publication, kind, channel):
    """What the report adds to a channel's line: the version rolling out,
    and at what share; for yum's stable channel, the version it waits for."""
    if channel != STABLE or STABLE not in channels(publication.version):
        return ""
    if kind == APT:
        found = publication.published[APT].get(STABLE)
        if halted(publication):
            return "; %s halted: no machine takes it (ROLLOUT=0)" % publication.version
        if not found:
            return ""
        shares = rolling(phases(found), found.versions)
        return "".join("; rolling out %s to %d %% of machines" % (version, percent)
                       for version, percent in sorted(shares.items()))
    found = publication.published[YUM].get(STABLE)
    served = {version for name, version in (found.versions.values() if found else ())}
    if not whole(publication) and release_version(publication) not in served:
        return "; %s comes at 100 %% of its rollout" % publication.version
    return ""

