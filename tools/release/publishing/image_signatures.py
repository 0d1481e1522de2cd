"""With REGISTRY=, the image's signatures, made before any tag moves: for
every tag the publish pushes, the image index and each platform's manifest
signed with each release key, as the containers tools' OpenPGP "simple
signing" has it (skopeo standalone-sign; the signed identity is
<registry>/<name>:<tag>). They go into the new tree's lookaside folder,
image-signatures/<name>@sha256=<digest>/signature-<n>, after the ones
the destination serves already, and are uploaded with the rest, before
the registry's tags move: a machine never pulls a tag whose signature is
not there yet. A signature a key already made for a digest and tag is not
made again, so a publish run again adds nothing; the signatures of other
tags and releases stay."""

import json
import os
import re

import openpgp
import tool
from oci_archive import manifests
from publishing import images
from repository_layout import image_signature_folder
from tool import NothingToDo, Refused


def folder(tree, image, digest):
    """The lookaside folder of `digest`'s signatures in `tree`."""
    return os.path.join(tree, image_signature_folder(image, digest))


def signatures_in(path):
    """The signature files of a lookaside folder, by number."""
    if not os.path.isdir(path):
        return {}
    return {int(match.group(1)): os.path.join(path, name) for name in os.listdir(path)
            for match in [re.fullmatch(r"signature-([1-9][0-9]*)", name)] if match}


def read_as_clients_do(found):
    """Of the signatures `found` ({number: path}), those a client reads:
    signature-1, 2, ... up to the first that is missing."""
    visible, number = {}, 1
    while number in found:
        visible[number] = found[number]
        number += 1
    return visible


def first_free(numbers):
    """The lowest signature number not taken: a gap is filled first, so
    that clients read on past it."""
    number = 1
    while number in numbers:
        number += 1
    return number


def vouches(signature, keyring, work):
    """(the fingerprint of the key, the signed identity <registry>/<name>:<tag>,
    the manifest's digest) that the signature file `signature` vouches for,
    when a key of `keyring` made it and is good; else None. Read with gpgv,
    once a file, as the containers tools read it: an OpenPGP signed
    message whose text is the "atomic container signature" JSON."""
    payload = os.path.join(work, "signature-payload")
    if os.path.exists(payload):
        os.remove(payload)
    verdict = openpgp.signed_by(keyring, signature, output=payload)
    if not verdict.good or verdict.others or len(verdict.signers) != 1:
        return None
    try:
        with open(payload, "rb") as text:
            critical = json.load(text)["critical"]
        if critical["type"] != "atomic container signature":
            return None
        return (min(verdict.signers), critical["identity"]["docker-reference"],
                critical["image"]["docker-manifest-digest"])
    except (OSError, ValueError, KeyError, TypeError):
        return None


def folders(registry_name, digests):
    """The lookaside folders of `digests`."""
    return [image_signature_folder(registry_name, digest) for digest in sorted(digests)]


def moved_manifests(publication):
    """{tag: {digest: bytes}} of each floating tag that goes to another
    release's image, read from the registry; that image's lookaside
    folders are read into the served tree."""
    found = {tag: images.manifests_of(publication, digest)
             for tag, (_, digest) in sorted(publication.moved.items())}
    digests = {digest for listed in found.values() for digest in listed}
    if digests:
        publication.destination.fetch(folders(publication.registry, digests),
                                      publication.served_tree,
                                      "reading the signatures of the images tags go back to")
    return found


def sign(publication, found, tags):
    """Signatures of each of `found` ({digest: manifest bytes}) for each of
    `tags`, by each release key, where the served ones that clients read
    do not vouch for it already; how many were made."""
    signer = publication.signer
    # skopeo signs through gpg in the keys' GnuPG home, as the indexes are.
    environment = {**publication.environment, b"GNUPGHOME": os.fsencode(signer.gnupg_home)}
    passphrase = ["--passphrase-file", signer.passphrase_file] if signer.passphrase_file else []
    made = 0
    for digest, data in sorted(found.items()):
        manifest = os.path.join(publication.work, "manifest-" + digest.split(":", 1)[1])
        with open(manifest, "wb") as written:
            written.write(data)
        served = signatures_in(folder(publication.served_tree, publication.registry, digest))
        new_folder = folder(publication.new_tree, publication.registry, digest)
        # What the served signatures that clients read vouch for this
        # digest, each read once; one past a gap is read by no client.
        vouched = set()
        for path in read_as_clients_do(served).values():
            said = vouches(path, publication.keyring, publication.work)
            if said and said[2] == digest:
                vouched.add(said[:2])
        for tag in tags:
            reference = "%s:%s" % (publication.registry, tag)
            for key in signer.openpgp_keys:
                if (key.fingerprint, reference) in vouched:
                    continue
                numbers = set(served) | set(signatures_in(new_folder))
                os.makedirs(new_folder, exist_ok=True)
                signature = os.path.join(new_folder, "signature-%d" % first_free(numbers))
                tool.run(["skopeo", "standalone-sign", *passphrase, "--output", signature,
                          manifest, reference, key.fingerprint], publication.log,
                         "signing %s for %s" % (digest, reference), env=environment)
                if vouches(signature, publication.keyring, publication.work) != (
                        key.fingerprint, reference, digest):
                    raise Refused("the signature of %s for %s does not verify; log: %s"
                                  % (digest, reference, publication.log))
                made += 1
    return made


def run(publication):
    if not publication.registry:
        raise NothingToDo("no REGISTRY= given")
    made = 0
    if publication.release:
        found, _ = manifests(images.image(publication))
        made += sign(publication, found, images.pushed_tags(publication))
    for tag, found in moved_manifests(publication).items():
        made += sign(publication, found, [tag])
    if not made:
        raise NothingToDo("every tag's signatures are served already")


def read_back(publication):
    """After the push: every tag pushed, read from the registry, and its
    index's and manifests' signatures read from the destination as clients
    read them (signature-1, 2, ... to the first missing), must verify with
    the release's keyring for that tag."""
    if not publication.registry:
        raise NothingToDo("no REGISTRY= given")
    tree = os.path.join(publication.work, "read-back")
    os.makedirs(tree, exist_ok=True)
    tags = [*(images.pushed_tags(publication) if publication.release else ()),
            *sorted(publication.moved)]
    digests = {tag: images.pushed_digests(publication, "%s:%s" % (publication.registry, tag))
               for tag in tags}
    # The release's image's folders, and those of the images tags moved to.
    moved = {digest for tag in publication.moved for digest in digests[tag]}
    publication.destination.fetch(list(dict.fromkeys(
        registry_folders(publication) + folders(publication.registry, moved))), tree,
        "reading the image's signatures back")
    for tag in tags:
        reference = "%s:%s" % (publication.registry, tag)
        for digest in digests[tag]:
            signatures = read_as_clients_do(signatures_in(folder(tree, publication.registry,
                                                                 digest)))
            if not any(said is not None and said[1:] == (reference, digest)
                       for said in (vouches(path, publication.keyring, publication.work)
                                    for path in signatures.values())):
                raise Refused("%s: the signatures of %s that %s serves do not verify for it: "
                              "machines that check them refuse it; run make publish again"
                              % (reference, digest, publication.destination.text))


def registry_folders(publication):
    """The release's image's lookaside folders."""
    if not publication.release or not os.path.isfile(images.image(publication)):
        return []
    found, _ = manifests(images.image(publication))
    return folders(publication.registry, found)
