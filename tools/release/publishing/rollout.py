"""Staged rollouts (ROLLOUT=<percent>), and what each channel and image tag
serves, decided here and nowhere else: the merge, the tags, the report and
make status read the Decision.

apt reads Phased-Update-Percentage on a package's stanza, and a machine
takes the version when a number it draws from the source package's name,
the version and its machine-id falls under it, so the same machines stay
in the first share as it grows. dnf, zypper and the image's floating tags
have no such thing: they take a version when its rollout is whole.

The state is the served indexes': the stanzas of apt's stable channel that
carry the field. A rollout is a publish of the same version with another
ROLLOUT=: only indexes change. From it, with the release's version,
ROLLOUT= and DROP=:

  apt stable      each version and its share: whole, or a percent. The
                  release's at ROLLOUT=; at 0 it is out of the channel
                  (apt's 0 % lets about one machine in a hundred in; its
                  packages stay in the pool, which the prerelease channel
                  names; machines that took it keep it). A version published
                  to stable ends the rollouts of lower ones (their stanzas
                  lose the field); higher ones go on at their share.
  yum stable      (zypper reads it too) the versions whose rollout is whole.
  floating tags   <major>.<minor>, <major>, latest: each the highest version
                  of its line whose rollout is whole.

A prerelease publish leaves all of that as it is (the prerelease channel
is never phased). DROP= takes its versions out of each. The keyring
package is never phased: it goes to apt's stable channel with its
release's version whole, whatever the agent's share (a new archive key
reaches every machine); yum's takes it with the agent."""

import os

import package_versions
from image_tags import tags
from repository_index import PHASED, fields
from repository_layout import APT, PACKAGES, PRERELEASE, STABLE, YUM, yum_packages
from tool import Refused

WHOLE = 100
AGENT = PACKAGES[0]


def phase_of(stanza):
    """The percent a stanza's Phased-Update-Percentage gives, or None."""
    value = fields(stanza).get(PHASED)
    return int(value) if value is not None and value.isascii() and value.isdigit() else None


def phases(channel):
    """{package path: percent} of a read apt channel's phased stanzas."""
    found = {}
    for stanzas in (channel.stanzas.values() if channel else ()):
        for path, stanza in stanzas.items():
            if phase_of(stanza) is not None:
                found[path] = phase_of(stanza)
    return found


def agent_versions(channel):
    """The versions of the agent a read channel lists."""
    return {version for name, version in (channel.versions.values() if channel else ())
            if name == AGENT}


class Decision:
    """What the channels and tags serve after a publish (or now, for make
    status):

      apt      {version: percent, or None for a whole rollout} of apt's
               stable channel
      yum      {version} of yum's stable channel
      halted   {version} that stable machines take no longer (or not yet):
               released to stable, served in the prerelease channel, out
               of apt's stable
      floating {tag: the version it names, or None when no version of its
               line is whole}
      release  the release's version (as the packages spell it), when it
               goes to stable; None else
      percent  its ROLLOUT=
    """

    def __init__(self, apt, yum, halted, floating, release=None, percent=None):
        self.apt, self.yum, self.halted, self.floating = apt, yum, halted, floating
        self.release, self.percent = release, percent

    def rolling(self):
        """{version: percent} of the versions rolling out."""
        return {version: share for version, share in self.apt.items() if share is not None}


def higher(one, other):
    """Whether the package version `one` is above `other`."""
    return one != other and package_versions.in_order({one, other})[-1] == one


def decide(apt_stable, yum_stable, prerelease, release=None, percent=WHOLE, dropped=()):
    """The Decision, from what is served: `apt_stable` {version: percent or
    None} of apt's stable channel, `yum_stable` {version} of yum's,
    `prerelease` {version} of apt's prerelease channel; and the publish:
    `release`, the version it takes to stable (None for a prerelease, or
    for make status), at `percent`, and the versions `dropped`."""
    apt = dict(apt_stable)
    if release is not None:
        if percent > 0:
            for version, share in apt.items():
                if share is not None and higher(release, version):
                    apt[version] = None  # the release takes its place
            apt[release] = None if percent >= WHOLE else percent
        else:
            apt.pop(release, None)
    dropped = set(dropped)
    for version in dropped:
        apt.pop(version, None)
    whole = {version for version, share in apt.items() if share is None}
    # (A version yum's stable serves that apt's does not list stays.)
    yum = (set(yum_stable) - set(apt) - dropped) | whole
    if release is not None and percent < WHOLE:
        yum.discard(release)
    stable_line = {version for version in set(prerelease) | set(apt_stable) | set(yum_stable)
                   | ({release} if release else set()) if "~" not in version}
    halted = stable_line - set(apt) - yum - dropped
    # Each floating tag any of them has: the highest whole version of its
    # line, or None.
    floating = {tag: None for version in stable_line for tag in (tags(version) or [])[1:]}
    for version in package_versions.in_order(yum):
        for tag in (tags(version) or [])[1:]:
            floating[tag] = version
    return Decision(apt, yum, halted, floating, release, percent)


def served_decision(served, release=None, percent=WHOLE, dropped=()):
    """decide() on what `served` ({kind: {channel: read channel}}) lists."""
    apt = served[APT].get(STABLE)
    shares = {version: None for version in agent_versions(apt)}
    for path, percent_given in phases(apt).items():
        name, version = apt.versions[path]
        if name == AGENT:
            shares[version] = percent_given
    prerelease = agent_versions(served[APT].get(PRERELEASE)) | \
        agent_versions(served[YUM].get(PRERELEASE))
    return decide(shares, agent_versions(served[YUM].get(STABLE)), prerelease, release, percent,
                  dropped)


def release_spelling(publication):
    """The release's version as its packages spell it: as the release's own
    index lists them, or else by the build's rule."""
    if publication.spelled:
        return publication.spelled
    for found in publication.released[APT].values():
        spelled = {version for name, version in found.versions.values() if name == AGENT}
        if spelled:
            return min(spelled)
    _, spellings = package_versions.spellings([publication.version.encode()], publication.work,
                                              publication.log)
    return spellings[publication.version.encode()]


def decision(publication):
    """The publish's Decision, once what is served has been read (the
    merge's first step)."""
    publication.spelled = release_spelling(publication)
    if not publication.release:
        served = set()
        for kind in (APT, YUM):
            for found in publication.served[kind].values():
                served |= agent_versions(found)
        if publication.spelled not in served:
            raise Refused("VERSION=%s: %s serves no %s (it serves %s): a rollout's stage "
                          "changes a version published there" % (
                              publication.version, publication.destination.text,
                              publication.version,
                              ", ".join(package_versions.in_order(served)) or "nothing"))
    stable = None if publication.is_prerelease else publication.spelled
    return served_decision(publication.served, stable, publication.rollout,
                           publication.dropped_spellings())


def stage_packages(publication):
    """{path: SHA-256} of the .rpm files a rollout's stage (no release
    folder) may put in yum's stable channel: the version's, as the served
    prerelease channel lists them (what the destination has of them is
    the stage's own, as a release's packages are the release's)."""
    listed = publication.served[YUM].get(PRERELEASE)
    if publication.release or not listed:
        return {}
    return {os.path.join(yum_packages(STABLE), name): digest
            for name, digest in listed.packages.items()
            if listed.versions[name][1] == publication.spelled}


def kept(decided, kind, name, version):
    """Whether a package (the agent's or the keyring's) of `version` is
    listed in the stable channel of `kind`: apt's lists a version's
    keyring package with it, whole, whatever the agent's share."""
    del name
    return version in (decided.apt if kind == APT else decided.yum)


def said(publication, kind, channel):
    """What the report adds to a stable channel's line: the versions rolling
    out and at what share, a version halted; for yum's, the version that
    waits for its rollout to be whole."""
    decision = publication.decision
    if channel != STABLE or decision is None:
        return ""
    release = decision.release
    if kind == APT:
        found = "".join("; rolling out %s to %d %% of machines" % (version, share)
                        for version, share in sorted(decision.rolling().items()))
        if release is not None and decision.percent == 0:
            found += "; %s halted: no machine takes it (ROLLOUT=0)" % release
        return found
    if release is None or release in decision.yum:
        return ""
    if decision.percent == 0:
        return "; %s comes at 100 %% of its rollout, which is halted: no machine takes it " \
            "now" % release
    return "; %s comes at 100 %% of its rollout" % release
