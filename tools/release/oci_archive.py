"""What an OCI image archive (the release's quorvane-agent-<version>-oci.tar)
holds at its top: the image index, and the manifest of each platform,
byte for byte as a registry serves them once pushed with their digests
kept."""

import hashlib
import json
import tarfile

from tool import Refused


def manifests(archive):
    """{digest: bytes} of the image index of the OCI archive `archive`, and
    of each manifest it lists; and the index's digest."""
    with tarfile.open(archive) as packed:
        def blob(digest):
            return packed.extractfile("blobs/sha256/" + digest.split(":", 1)[1]).read()
        top = json.loads(packed.extractfile("index.json").read())["manifests"][0]["digest"]
        index = blob(top)
        found = {top: index}
        for entry in json.loads(index).get("manifests", []):
            found[entry["digest"]] = blob(entry["digest"])
    for digest, data in found.items():
        if "sha256:" + hashlib.sha256(data).hexdigest() != digest:
            raise Refused("RELEASE: the image's manifest %s is not what its digest says" % digest)
    return found, top
