"""What an image may be tagged, said once for the image stage and the
registry: a tag as OCI distribution has it, and the tags a version gets."""

import re

from repository_layout import is_prerelease

# OCI distribution's tag: a word character, then up to 127 of them, "." and "-".
TAG = re.compile(r"[A-Za-z0-9_][A-Za-z0-9._-]{0,127}")


def is_tag(version):
    return bool(TAG.fullmatch(version))


def tags(version):
    """The tags a version is pushed as: a pre-release its own alone; a
    release its own, <major>.<minor> and <major> when it starts with
    numbers, and latest. None for a version that is no tag."""
    if not is_tag(version):
        return None
    if is_prerelease(version):
        return [version]
    numbers = re.match(r"([0-9]+)\.([0-9]+)(?:\.|$)", version)
    more = ["%s.%s" % numbers.groups(), numbers.group(1)] if numbers else []
    return list(dict.fromkeys([version, *more, "latest"]))  # 1.2 is its own <major>.<minor>


def lines(version):
    """{floating tag of `version`: the versions that tag may name, as a
    test of a version}: <major>.<minor> those of its minor line, <major>
    those of its major line, latest every release."""
    numbers = re.match(r"([0-9]+)\.([0-9]+)(?:\.|$)", version)
    found = {}
    if numbers:
        major, minor = numbers.groups()
        found["%s.%s" % (major, minor)] = lambda other: re.match(
            r"%s\.%s(\.|$)" % (major, minor), other) is not None
        found[major] = lambda other: re.match(r"%s\." % major, other) is not None
    found["latest"] = lambda other: True
    return found
