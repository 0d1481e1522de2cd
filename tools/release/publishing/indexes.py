"""The indexes of each channel that changed, written and signed in the new
tree. A channel's time is the newer of the release's and what it served
(a Release's Date never goes back). Its repomd.xml.asc keeps, beside the
new signatures, the served ones over the served repomd.xml: a client that
read the old repomd.xml just before the upload finds a good signature for
it in the new file too."""

import os

import repository_index
import signatures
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
    new, served = publication.new_tree, publication.served_tree
    signature = os.path.join(new, repomd_signature(channel))
    fresh = os.path.join(publication.work, "repomd.xml.asc")
    if os.path.exists(fresh):
        os.remove(fresh)
    publication.signer.openpgp_sign("--detach-sign", "--armor", "--output", fresh,
                                    os.path.join(new, repomd(channel)))
    with open(fresh, "rb") as made:
        parts = signatures.packets(signatures.dearmor(made.read()))
    if publication.served[YUM][channel] is not None:
        parts += signatures.good_signatures(publication.keyring,
                                            os.path.join(served, repomd_signature(channel)),
                                            os.path.join(served, repomd(channel)))
    with open(signature, "wb") as written:
        written.write(signatures.armor(b"".join(parts)))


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
