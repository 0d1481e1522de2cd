"""The container image, dist/quorvane-agent-<version>-oci.tar: an OCI image
layout archive (skopeo's and podman's oci-archive:) whose index has one
image per Linux target of targets.txt, each for its platform (the table's
`oci` column), and which loads as quorvane-agent:<version>.

Each image is built from nothing, with umoci: one layer holding the agent
at /usr/bin/quorvane-agent and the copyright file; the agent its
entrypoint; run as 65534:65534. umoci writes one image a tag; the index of
them, with their platforms, is written here, since no tool at hand makes
one. Every time is the release's, and every archive is sorted and owned by
0:0, so the same agents give the same file.

A version that is no image tag gets no image, and one line saying so.
"""

import datetime
import hashlib
import json
import os
import shutil

import dist_names
import image_tags
from tool import NothingToDo


INDEX = "application/vnd.oci.image.index.v1+json"


class Image:
    """The image made, for the SBOM: its file's name, its index's digest, and
    the build each platform ("os/architecture[/variant]") holds."""

    def __init__(self, name, digest, platforms):
        self.name, self.digest, self.platforms = name, digest, platforms


def tar(release, folder, output, *members):
    """A tar of `members` of `folder`, the same whoever makes it."""
    release.run(["tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner",
                 "--mode=u+rwX,go=rX", "--mtime=@%d" % release.time, "--format=gnu", "-C", folder,
                 "-cf", output, *members], "tar of the image")


def write_blob(layout, document):
    """Writes `document` as a JSON blob of `layout`; returns its descriptor."""
    data = json.dumps(document, sort_keys=True, separators=(",", ":")).encode()
    digest = hashlib.sha256(data).hexdigest()
    with open(os.path.join(layout, "blobs", "sha256", digest), "wb") as blob:
        blob.write(data)
    return {"mediaType": document["mediaType"], "digest": "sha256:" + digest, "size": len(data)}


def annotations(release, version, created):
    """The standard labels and annotations of the images."""
    labels = {"title": "Quorvane Agent",
              "description": "The command-line program of the Quorvane agent",
              "version": version, "revision": release.commit,
              "source": "https://quorvane.example/agent", "vendor": "Quorvane",
              "licenses": "LicenseRef-Proprietary", "created": created}
    return {"org.opencontainers.image." + key: value for key, value in labels.items() if value}


def platform(row):
    architecture, _, variant = row.oci.partition("/")
    described = {"os": "linux", "architecture": architecture}
    if variant:
        described["variant"] = variant
    return described


def stage_layer(release, build):
    """The layer of a target's image, as an uncompressed tar."""
    root = os.path.join(release.work, "image", build.row.name)
    for folder in ("usr/bin", "usr/share/doc/quorvane-agent"):
        os.makedirs(os.path.join(root, folder), mode=0o755)
    agent = os.path.join(root, "usr", "bin", "quorvane-agent")
    shutil.copyfile(build.executable, agent)
    os.chmod(agent, 0o755)
    copyright_file = os.path.join(root, "usr", "share", "doc", "quorvane-agent", "copyright")
    shutil.copyfile(os.path.join(release.tree, "packaging", "copyright"), copyright_file)
    os.chmod(copyright_file, 0o644)
    layer = root + ".tar"
    tar(release, root, layer, "usr")
    return layer


def run(release):
    version = release.version_text
    if not image_tags.is_tag(version):
        raise NothingToDo("the version is not an image tag (letters, digits and . _ -, at most "
                          "128)", lacks="no container image")
    created = datetime.datetime.fromtimestamp(release.time, datetime.timezone.utc) \
        .strftime("%Y-%m-%dT%H:%M:%SZ")
    labels = annotations(release, version, created)
    linux = [build for build in release.builds if build.row.system == "linux"]
    layout = os.path.join(release.work, "image", "layout")
    os.makedirs(os.path.dirname(layout))

    def umoci(*arguments):
        release.run(["umoci", *arguments], "umoci " + arguments[0])

    umoci("init", "--layout", layout)
    for build in linux:
        image = "%s:%s" % (layout, build.row.name)
        umoci("new", "--image", image)
        umoci("raw", "add-layer", "--image", image, "--history.created", created,
              "--history.created_by", "make release", stage_layer(release, build))
        options = ["--created", created, "--os", "linux",
                   "--architecture", platform(build.row)["architecture"],
                   "--config.user", "65534:65534",
                   "--config.entrypoint", "/usr/bin/quorvane-agent", "--no-history"]
        for key, value in labels.items():
            options += ["--config.label", "%s=%s" % (key, value),
                        "--manifest.annotation", "%s=%s" % (key, value)]
        umoci("config", "--image", image, *options)
    umoci("gc", "--layout", layout)

    with open(os.path.join(layout, "index.json"), encoding="utf-8") as index:
        tagged = {entry["annotations"]["org.opencontainers.image.ref.name"]: entry
                  for entry in json.load(index)["manifests"]}
    manifests = []
    for build in linux:
        entry = {key: tagged[build.row.name][key] for key in ("mediaType", "digest", "size")}
        manifests.append({**entry, "platform": platform(build.row)})
    nested = write_blob(layout, {"schemaVersion": 2, "mediaType": INDEX,
                                 "manifests": manifests, "annotations": labels})
    # The name podman load gives it, and docker load.
    nested["annotations"] = {
        "org.opencontainers.image.ref.name": "quorvane-agent:" + version,
        "io.containerd.image.name": "docker.io/library/quorvane-agent:" + version}
    with open(os.path.join(layout, "index.json"), "w", encoding="utf-8") as index:
        json.dump({"schemaVersion": 2, "mediaType": INDEX, "manifests": [nested]}, index,
                  sort_keys=True, separators=(",", ":"))
    archive = os.path.join(release.dist, dist_names.image(release.version_in_file_name))
    tar(release, layout, archive, *sorted(os.listdir(layout)))
    release.add(archive, "image")
    release.image = Image(os.path.basename(archive), nested["digest"],
                          {"linux/" + build.row.oci: build for build in linux})
