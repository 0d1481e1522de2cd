"""The names of a release's files, said once for make release, make
publish, make verify-release and the tests: the version as file names
spell it (the rule of cmake/AgentVersion.cmake, which CPack's names
follow), and each file's name from it."""

import re

PREFIX = "quorvane-agent-"
SBOM = re.compile(r"quorvane-agent-(.+)\.cdx\.json")


def file_name_version(version):
    """`version` (bytes: the banner takes any text) as file names carry it:
    each byte other than letters, digits and . _ + - becomes "_"."""
    return re.sub(rb"[^A-Za-z0-9._+-]", b"_", version).decode("ascii")


# Each takes the version as file names spell it.
def sbom(version):
    return "%s%s.cdx.json" % (PREFIX, version)


def image(version):
    return "%s%s-oci.tar" % (PREFIX, version)


def release_notes(version):
    return "%s%s-release-notes.md" % (PREFIX, version)


def source_folder(version):
    """The folder the source archive unpacks to; the archive is it .tar.gz."""
    return PREFIX + version


def archive(version, row):
    """A target's archive: a .zip for Windows, a .tar.gz for Linux."""
    return "%s%s-%s.%s" % (PREFIX, version, row.name, "zip" if row.is_windows else "tar.gz")


def installer(version, row):
    return "%s%s-%s.msi" % (PREFIX, version, row.name)


def version_of(listed):
    """The version a SHA256SUMS listing is of, as file names spell it: the
    name of its one SBOM; None without exactly one."""
    found = [match.group(1) for match in map(SBOM.fullmatch, listed) if match]
    return found[0] if len(found) == 1 else None
