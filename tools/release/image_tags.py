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
    return [version, *more, "latest"]
