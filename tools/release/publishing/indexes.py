"""The indexes of each channel that changed, written and signed in the new
tree, from the entries of the served indexes and the release's (the
packages served already are not here to read). A channel's time is the
newer of the release's and what it served (a Release's Date never goes
back)."""

import os

import repository_index
from repository_index import without_phase
from repository_layout import APT, YUM, yum


def channel_time(publication, kind, channel):
    served = publication.served[kind][channel]
    return max(publication.release_time, served.time if served else 0)


def run(publication):
    def run_tool(command, cwd):
        return publication.run(command, command[0], cwd=cwd, capture=True)

    apt = {channel for kind, channel in publication.changed if kind == APT}
    if apt:
        times = {channel: channel_time(publication, APT, channel) for channel in apt}
        repository_index.write_apt(run_tool, os.path.join(publication.new_tree, APT),
                                   {channel: set(publication.merged[APT][channel][0])
                                    for channel in apt}, times, entries(publication),
                                   publication.phased)
        for channel in sorted(apt):
            publication.signer.sign_suite(publication.new_tree, channel, times[channel])
    for channel in sorted(channel for kind, channel in publication.changed if kind == YUM):
        at = channel_time(publication, YUM, channel)
        repository_index.write_yum(run_tool, os.path.join(publication.new_tree, yum(channel)), at,
                                   set(publication.merged[YUM][channel][0]))
        publication.signer.sign_repository(publication.new_tree, channel, at)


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
