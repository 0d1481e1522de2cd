"""The indexes of each channel that changed, written and signed in the new
tree. A channel's time is the newer of the release's and what it served
(a Release's Date never goes back)."""

import os

import repository_index
from repository_layout import (APT, YUM, in_release, release_file, release_signature, repomd,
                               repomd_signature, yum)


def channel_time(publication, kind, channel):
    served = publication.served[kind][channel]
    return max(publication.release_time, served.time if served else 0)


def sign_apt(publication, channel):
    signer, new = publication.signer, publication.new_tree
    signer.openpgp_sign("--clearsign", "--output", os.path.join(new, in_release(channel)),
                        os.path.join(new, release_file(channel)))
    signer.openpgp_sign("--detach-sign", "--armor", "--output",
                        os.path.join(new, release_signature(channel)),
                        os.path.join(new, release_file(channel)))


def sign_yum(publication, channel):
    new = publication.new_tree
    if os.path.exists(os.path.join(new, repomd_signature(channel))):
        os.remove(os.path.join(new, repomd_signature(channel)))  # the served one's
    publication.signer.openpgp_sign("--detach-sign", "--armor", "--output",
                                    os.path.join(new, repomd_signature(channel)),
                                    os.path.join(new, repomd(channel)))


def run(publication):
    def run_tool(command, cwd):
        return publication.run(command, command[0], cwd=cwd, capture=True)

    apt = {channel for kind, channel in publication.changed if kind == APT}
    if apt:
        times = {channel: channel_time(publication, APT, channel) for channel in apt}
        repository_index.write_apt(run_tool, os.path.join(publication.new_tree, APT),
                                   {channel: set(publication.published[APT][channel][0])
                                    for channel in apt}, times)
        for channel in sorted(apt):
            publication.time = times[channel]
            sign_apt(publication, channel)
    for channel in sorted(channel for kind, channel in publication.changed if kind == YUM):
        publication.time = channel_time(publication, YUM, channel)
        repository_index.write_yum(run_tool, os.path.join(publication.new_tree, yum(channel)),
                                   publication.time)
        sign_yum(publication, channel)
