"""What the destination serves now, copied here and read as a client
reads it, with the release's keyring: only what those keys vouch for is
taken. A channel not served yet starts empty. The image's signatures are
copied too: those served already are not made again. The copy leaves out each
release's downloads (they are not read) and what an interrupted upload
left half-written (rsync's hidden temporary files)."""

import os

from repository_layout import APT, ARMORED_KEYRING, CHANNELS, IMAGE_SIGNATURES, KEYRING, YUM
from repository_reader import read_apt, read_yum


def lock(publication):
    publication.destination.acquire(publication)


def run(publication):
    os.makedirs(publication.served_tree)
    publication.run(["rsync", "--recursive", "--links", "--times", "--exclude=.*",
                     "--include=/%s" % KEYRING, "--include=/" + ARMORED_KEYRING,
                     "--include=/%s/***" % APT, "--include=/%s/***" % YUM,
                     "--include=/%s/***" % IMAGE_SIGNATURES, "--exclude=*",
                     publication.destination.rsync() + "/", publication.served_tree + "/"],
                    "reading what %s serves" % publication.destination.text)
    for channel in CHANNELS:
        publication.served[APT][channel] = read_apt(publication.served_tree, "served", channel,
                                                    publication.keyring, publication.work)
        publication.served[YUM][channel] = read_yum(publication.served_tree, "served", channel,
                                                    publication.keyring, publication.rpm_signed)
