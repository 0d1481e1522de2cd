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

import os
import re

import tool
from oci_archive import manifests
from publishing import registry
from repository_layout import IMAGE_SIGNATURES
from tool import NothingToDo, Refused, query


def folder(tree, image, digest):
    """The lookaside folder of `digest`'s signatures, named after the
    image's name in the registry (`image` without its host) and the digest,
    whatever the tag."""
    return os.path.join(tree, IMAGE_SIGNATURES, "%s@%s" % (image.split("/", 1)[1],
                                                           digest.replace(":", "=")))


def signatures_in(path):
    """The signature files of a lookaside folder, by number."""
    if not os.path.isdir(path):
        return {}
    return {int(match.group(1)): os.path.join(path, name) for name in os.listdir(path)
            for match in [re.fullmatch(r"signature-([1-9][0-9]*)", name)] if match}


def verifies(manifest, reference, key, signature, environment):
    """Whether `signature` is `key`'s of the manifest file `manifest` as
    `reference` (<registry>/<name>:<tag>)."""
    return query(["skopeo", "standalone-verify", manifest, reference, key.fingerprint,
                  signature], env=environment).returncode == 0


def run(publication):
    if not publication.registry:
        raise NothingToDo("no REGISTRY= given")
    signer = publication.signer
    found, _ = manifests(registry.image(publication))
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
        for tag in registry.tags(publication.version):
            reference = "%s:%s" % (publication.registry, tag)
            for key in signer.openpgp_keys:
                if any(verifies(manifest, reference, key, path, environment)
                       for path in served.values()):
                    continue
                numbers = set(served) | set(signatures_in(new_folder))
                os.makedirs(new_folder, exist_ok=True)
                signature = os.path.join(new_folder, "signature-%d" % (max(numbers, default=0) + 1))
                tool.run(["skopeo", "standalone-sign", *passphrase, "--output", signature,
                          manifest, reference, key.fingerprint], publication.log,
                         "signing %s for %s" % (digest, reference), env=environment)
                if not verifies(manifest, reference, key, signature, environment):
                    raise Refused("the signature of %s for %s does not verify; log: %s"
                                  % (digest, reference, publication.log))
                made += 1
    if not made:
        raise NothingToDo("every tag's signatures are served already")
