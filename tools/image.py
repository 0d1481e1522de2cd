#!/usr/bin/env python3
"""Writes the release's container image, DIST/quorvane-agent-<version>-oci.tar:
an OCI image layout archive (skopeo's and podman's oci-archive:) whose
index has one image per Linux target of targets.txt, each for its platform
(the table's `oci` column), and which loads as quorvane-agent:<version>.

  image.py DIST

Each image is built from nothing, with umoci: one layer holding the agent
at /usr/bin/quorvane-agent and the copyright file; the agent its
entrypoint; run as 65534:65534. The agents are the release builds'
(build/release-<preset>/quorvane-agent). umoci writes one image a tag; the
index of them, with their platforms, is written here, since no tool at hand
makes one. Every time is the release's ($SOURCE_DATE_EPOCH), and every
archive is sorted and owned by 0:0, so the same agents give the same file.

A version that is no image tag gets no image, and one line saying so.
The version is $QUORVANE_RELEASE_VERSION, as make release gives it.
"""

import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import targets

TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
INDEX = "application/vnd.oci.image.index.v1+json"
# What a tag may be (the OCI distribution grammar).
TAG = re.compile(r"[A-Za-z0-9_][A-Za-z0-9._-]{0,127}")


def run(*command, cwd=None):
    result = subprocess.run(command, cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL,
                            check=False)
    if result.returncode != 0:
        sys.exit("make release: %s failed: %s" % (" ".join(command[:3]),
                                                 result.stderr.decode(errors="replace").strip()))
    return result.stdout


def tar(folder, output, release_time, *members):
    """A tar of `members` of `folder`, the same whoever makes it."""
    run("tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mode=u+rwX,go=rX",
        "--mtime=@%d" % release_time, "--format=gnu", "-C", folder, "-cf", output, *members)


def write_blob(layout, document):
    """Writes `document` as a JSON blob of `layout`; returns its descriptor."""
    data = json.dumps(document, sort_keys=True, separators=(",", ":")).encode()
    digest = hashlib.sha256(data).hexdigest()
    with open(os.path.join(layout, "blobs", "sha256", digest), "wb") as blob:
        blob.write(data)
    return {"mediaType": document["mediaType"], "digest": "sha256:" + digest, "size": len(data)}


def revision():
    result = subprocess.run(["git", "rev-parse", "--verify", "-q", "HEAD"], cwd=TREE,
                            capture_output=True, text=True, check=False)
    return result.stdout.strip() if result.returncode == 0 else None


def annotations(version, created):
    """The standard labels and annotations of the images."""
    labels = {"title": "Quorvane Agent",
              "description": "The command-line program of the Quorvane agent",
              "version": version, "revision": revision(),
              "source": "https://quorvane.example/agent", "vendor": "Quorvane",
              "licenses": "LicenseRef-Proprietary", "created": created}
    return {"org.opencontainers.image." + key: value for key, value in labels.items() if value}


def platform(row):
    architecture, _, variant = row.oci.partition("/")
    described = {"os": "linux", "architecture": architecture}
    if variant:
        described["variant"] = variant
    return described


def stage_layer(work, row, release_time):
    """The layer of `row`'s image, as an uncompressed tar."""
    root = os.path.join(work, row.name)
    for folder in ("usr/bin", "usr/share/doc/quorvane-agent"):
        os.makedirs(os.path.join(root, folder), mode=0o755)
    agent = os.path.join(root, "usr", "bin", "quorvane-agent")
    shutil.copyfile(os.path.join(TREE, "build", "release-" + row.preset, "quorvane-agent"), agent)
    os.chmod(agent, 0o755)
    copyright_file = os.path.join(root, "usr", "share", "doc", "quorvane-agent", "copyright")
    shutil.copyfile(os.path.join(TREE, "packaging", "copyright"), copyright_file)
    os.chmod(copyright_file, 0o644)
    layer = root + ".tar"
    tar(root, layer, release_time, "usr")
    return layer


def main(dist):
    version = os.environ["QUORVANE_RELEASE_VERSION"]
    if not TAG.fullmatch(version):
        print("make release: no container image: the version is not an image tag "
              "(letters, digits and . _ -, at most 128)")
        return
    release_time = int(os.environ["SOURCE_DATE_EPOCH"])
    created = datetime.datetime.fromtimestamp(release_time, datetime.timezone.utc) \
        .strftime("%Y-%m-%dT%H:%M:%SZ")
    labels = annotations(version, created)
    with tempfile.TemporaryDirectory() as work:
        layout = os.path.join(work, "layout")
        run("umoci", "init", "--layout", layout)
        for row in targets.linux_targets():
            image = "%s:%s" % (layout, row.name)
            architecture = platform(row)["architecture"]
            run("umoci", "new", "--image", image)
            run("umoci", "raw", "add-layer", "--image", image, "--history.created", created,
                "--history.created_by", "make release", stage_layer(work, row, release_time))
            options = ["--created", created, "--os", "linux", "--architecture", architecture,
                       "--config.user", "65534:65534",
                       "--config.entrypoint", "/usr/bin/quorvane-agent", "--no-history"]
            for key, value in labels.items():
                options += ["--config.label", "%s=%s" % (key, value),
                            "--manifest.annotation", "%s=%s" % (key, value)]
            run("umoci", "config", "--image", image, *options)
        run("umoci", "gc", "--layout", layout)

        with open(os.path.join(layout, "index.json"), encoding="utf-8") as index:
            tagged = {entry["annotations"]["org.opencontainers.image.ref.name"]: entry
                      for entry in json.load(index)["manifests"]}
        manifests = []
        for row in targets.linux_targets():
            entry = {key: tagged[row.name][key] for key in ("mediaType", "digest", "size")}
            manifests.append({**entry, "platform": platform(row)})
        nested = write_blob(layout, {"schemaVersion": 2, "mediaType": INDEX,
                                     "manifests": manifests, "annotations": labels})
        # The name podman load gives it, and docker load.
        nested["annotations"] = {
            "org.opencontainers.image.ref.name": "quorvane-agent:" + version,
            "io.containerd.image.name": "docker.io/library/quorvane-agent:" + version}
        with open(os.path.join(layout, "index.json"), "w", encoding="utf-8") as index:
            json.dump({"schemaVersion": 2, "mediaType": INDEX, "manifests": [nested]}, index,
                      sort_keys=True, separators=(",", ":"))
        tar(layout, os.path.join(os.path.abspath(dist), "quorvane-agent-%s-oci.tar" % version),
            release_time, *sorted(os.listdir(layout)))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
