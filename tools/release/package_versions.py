"""Versions as the .deb and the .rpm spell them, said once: the spelling
comes from the build's own rule (cmake/PackageVersions.cmake, through
cmake/LinuxPackageVersions.cmake), so make release's packages and
changelogs and make publish's DROP= agree with it; and the order apt and
rpm give versions (1.2.4~rc.1 before 1.2.4, 1.9.0 before 1.10.0)."""

import functools
import os

from context import TREE
from tool import query, run


def spellings(versions, work, log):
    """(the packages' maintainer, {version text (bytes): its package
    spelling, "" where no package can carry it})."""
    listed = os.path.join(work, "package-versions")
    run(["cmake", "-DVERSIONS_HEX=" + ";".join(version.hex() for version in versions),
         "-DOUTPUT=" + listed, "-P", os.path.join("cmake", "LinuxPackageVersions.cmake")],
        log, "working out the package versions", cwd=TREE)
    with open(listed, encoding="utf-8") as facts:
        lines = facts.read().split("\n")
    return lines[0], dict(zip(versions, lines[1:]))


def in_order(versions):
    """Package spellings, oldest first, as dpkg compares them (rpm orders
    these forms the same: "~" first, numbers by value)."""
    def compare(one, other):
        if one == other:
            return 0
        return -1 if query(["dpkg", "--compare-versions", one, "lt", other]).returncode == 0 \
            else 1
    return sorted(versions, key=functools.cmp_to_key(compare))
