"""The SBOM, dist/quorvane-agent-<version>.cdx.json: a CycloneDX 1.5
document of the agent for each target and of what is linked into it, with
the build tools.

Everything comes from the release builds and from this machine's package
database, asked now: which files the compiler links (the C library,
libgcc, libstdc++), the packages that hold them, their versions and source
packages, and the packages of the compilers, linkers and CMake; and the
container image, if the release has one (its digest, and which agent each
platform holds), and the source archive. The document holds no wall-clock time, and its serial
number is derived from the executables it describes, so the same release
gives the same document.
"""

import json
import os
import shutil
import urllib.parse
import uuid

import dist_names
import tool
from checksums import sha256
from tool import Refused

# A namespace of the project's own for the serial number.
SERIAL_NAMESPACE = uuid.UUID("0b5b2f4e-3a55-4d0c-9d6e-6a2f1c7e9b31")


def output(*command):
    """What a query of the build machine prints; one that fails stops the
    release."""
    printed = tool.output(list(command))
    if printed is None:
        raise Refused("the SBOM could not be written: %s failed" % " ".join(command))
    return printed.decode().strip()


def os_release():
    fields = {}
    with open("/etc/os-release", encoding="utf-8") as release:
        for line in release:
            key, _, value = line.strip().partition("=")
            fields[key] = value.strip('"')
    return fields


class Packages:
    """This machine's Debian package database."""

    def __init__(self):
        system = os_release()
        self.distro = "%s-%s" % (system["ID"], system["VERSION_ID"])
        self.system = system
        self.shown = {}  # what dpkg-query --show said of each package

    def owners(self, paths):
        """The package that holds each of `paths` (the file itself, else the
        link to it), as "name" or "name:arch": one query for them all."""
        candidates = sorted({candidate for path in paths
                             for candidate in (os.path.realpath(path), path)})
        # Status 1 when some candidate is no package's: the links often are not.
        found = tool.run(["dpkg-query", "--search", "--", *candidates], os.devnull,
                         "dpkg-query", capture=True, check=False).stdout.decode()
        held = {}
        for line in found.splitlines():
            packages, separator, held_path = line.partition(": ")
            if separator and not line.startswith("diversion "):
                held[held_path] = packages.split(",")[0].strip()
        owners = {}
        for path in paths:
            owner = held.get(os.path.realpath(path)) or held.get(path)
            if owner is None:
                raise Refused("the SBOM could not be written: no package holds %s" % path)
            owners[path] = owner
        self.show(sorted(set(owners.values())))
        return owners

    def show(self, packages):
        """What dpkg says of each of `packages`, asked at once; each under
        the name dpkg-query --search gave it (with :arch where dpkg adds one)."""
        shown = tool.output(["dpkg-query", "--show", "--showformat",
                             "${binary:Package}\t${Package}\t${Version}\t${Architecture}\t"
                             "${source:Package}\n", "--", *packages])
        for line in (shown or b"").decode().splitlines():
            name, fields = line.split("\t", 1)
            if name in packages:
                self.shown[name] = fields

    def component(self, package, kind, description=None):
        if package not in self.shown:
            self.show([package])
        if package not in self.shown:
            raise Refused("the SBOM could not be written: dpkg-query --show %s failed" % package)
        fields = self.shown[package]
        name, version, architecture, source = fields.split("\t")
        qualifiers = urllib.parse.urlencode(
            sorted({"arch": architecture, "distro": self.distro, "upstream": source}.items()))
        purl = "pkg:deb/%s/%s@%s?%s" % (self.system["ID"], name,
                                        urllib.parse.quote(version, safe=""), qualifiers)
        component = {"type": kind, "bom-ref": purl, "name": name, "version": version,
                     "purl": purl}
        if description:
            component["description"] = description
        return component


def compiler_of(build):
    """The C++ compiler the build used, from its compilation database."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as database:
        command = json.load(database)[0]["command"]
    return os.path.realpath(shutil.which(command.split()[0]))


def tool_path(compiler, program):
    """Where `compiler` finds `program` (its linker), as it would run it."""
    found = output(compiler, "-print-prog-name=" + program)
    return found if os.path.isabs(found) else shutil.which(found)


def image_component(release, version, agents):
    """The release's container image, if it has one: its digest (the
    index's), and for each platform the agent (by bom-ref) it holds, found
    by the executable's checksum. `agents` maps checksums to bom-refs."""
    image = release.image
    if image is None:
        return None
    platforms = {platform: agents[sha256(build.executable)]
                 for platform, build in image.platforms.items()}
    digest = image.digest.split(":", 1)[1]
    return {
        "type": "container", "bom-ref": "quorvane-agent-image", "name": "quorvane-agent",
        "version": version, "description": "The container image %s, one image a platform"
        % image.name, "hashes": [{"alg": "SHA-256", "content": digest}],
        "purl": "pkg:oci/quorvane-agent@sha256%%3A%s?%s" % (
            digest, urllib.parse.urlencode({"tag": version})),
        "properties": [{"name": "quorvane:platform:" + platform, "value": agent}
                       for platform, agent in sorted(platforms.items())],
    }


def run(release):
    version = release.version_text
    packages = Packages()

    # What each target links and is built with, and then every package
    # that holds one of them, asked at once.
    linked_files, tool_files = {}, {}
    for build in release.builds:
        compiler = compiler_of(build.folder)
        # What the compiler links into a static executable of this target.
        c_library = "libmsvcrt.a" if build.row.is_windows else "libc.a"
        linked_files[build.row.name] = {
            "C library": output(compiler, "-print-file-name=" + c_library),
            "GCC's run-time support": output(compiler, "-print-libgcc-file-name"),
            "C++ standard library": output(compiler, "-print-file-name=libstdc++.a"),
        }
        tool_files[build.row.name] = [compiler, tool_path(compiler, "ld"), shutil.which("cmake")]
    image_tools = [shutil.which("umoci")] if release.of_kind("image") else []
    owner = packages.owners([*(path for linked in linked_files.values()
                               for path in linked.values()),
                             *(path for paths in tool_files.values() for path in paths),
                             *image_tools])

    components, dependencies, tools = [], [], {}
    for build in release.builds:
        row = build.row
        target, executable = row.name, row.executable
        digest = sha256(build.executable)
        agent_ref = "quorvane-agent-" + target
        components.append({
            "type": "application", "bom-ref": agent_ref, "name": executable,
            "version": version, "description": "Quorvane Agent for %s" % target,
            "hashes": [{"alg": "SHA-256", "content": digest}],
            "properties": [{"name": "quorvane:target", "value": target}],
        })
        linked_refs = []
        for role, path in linked_files[target].items():
            library = packages.component(owner[path], "library",
                                         "%s linked into the %s agent (%s)"
                                         % (role, target, os.path.basename(path)))
            linked_refs.append(library["bom-ref"])
            if all(c["bom-ref"] != library["bom-ref"] for c in components):
                components.append(library)
        dependencies.append({"ref": agent_ref, "dependsOn": sorted(set(linked_refs))})
        for path in tool_files[target]:
            tool = packages.component(owner[path], "application")
            tools[tool["bom-ref"]] = tool

    image = image_component(release, version, {c["hashes"][0]["content"]: c["bom-ref"]
                                            for c in components if c["type"] == "application"})
    if image:
        umoci = packages.component(owner[image_tools[0]], "application")
        tools[umoci["bom-ref"]] = umoci
        components.append(image)
        dependencies.append({"ref": image["bom-ref"], "dependsOn": sorted(
            {p["value"] for p in image["properties"]})})

    for source in release.of_kind("source"):
        components.append({
            "type": "file", "bom-ref": "source-archive", "name": source.name,
            "version": version, "description": "The source of the release: the commit %s"
            % release.commit, "hashes": [{"alg": "SHA-256", "content": sha256(source.path)}],
        })

    system = packages.system
    operating_system = {"type": "operating-system", "bom-ref": "build-system",
                        "name": system["ID"], "version": system["VERSION_ID"],
                        "description": "The system the release was built on: %s"
                        % system.get("PRETTY_NAME", system["ID"])}
    # Scanners that need an operating system to place the Debian packages
    # find it here; each purl names the distribution as well.
    components.append(operating_system)

    agents = sorted(c["hashes"][0]["content"] for c in components if c["type"] == "application")
    serial = uuid.uuid5(SERIAL_NAMESPACE, version + "\n" + "\n".join(agents))
    document = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": "urn:uuid:%s" % serial,
        "version": 1,
        "metadata": {
            "tools": {"components": sorted(tools.values(), key=lambda t: t["bom-ref"])},
            "component": {"type": "application", "bom-ref": "quorvane-agent",
                          "name": "quorvane-agent", "version": version,
                          "supplier": {"name": "Quorvane"}},
        },
        "components": components,
        "dependencies": [{"ref": "quorvane-agent",
                          "dependsOn": sorted(c["bom-ref"] for c in components
                                              if c["bom-ref"].startswith("quorvane-agent-"))},
                         *dependencies],
    }
    name = dist_names.sbom(release.version_in_file_name)
    path = os.path.join(release.dist, name)
    with open(path, "w", encoding="utf-8") as sbom:
        json.dump(document, sbom, indent=2, ensure_ascii=False)
        sbom.write("\n")
    release.add(path, "sbom")
