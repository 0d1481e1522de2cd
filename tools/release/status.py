#!/usr/bin/env python3
"""make status: what a destination serves, read as machines read it and
changing nothing there: each channel's versions, the version rolling out
and at what share, a version halted, what each floating tag of the
registry names, and whether every channel's indexes verify with the
keyring the destination serves (the status is 1 when one does not). It
needs no key and takes no lock; it reads the indexes as make publish
does (served.py's patterns, repository_reader.py), and what each channel
and tag serves is rollout.py's decision on them."""

import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))

# pylint: disable=wrong-import-position
import package_versions  # noqa: E402
from context import TREE, Program, main  # noqa: E402
from publishing import images, rollout, served  # noqa: E402
from publishing.destination import destination  # noqa: E402
from repository_layout import APT, CHANNELS, KEYRING, STABLE, YUM  # noqa: E402
from repository_reader import read_apt, read_yum  # noqa: E402
from settings import StatusSettings  # noqa: E402
from tool import NothingToDo, Refused  # noqa: E402


class Status(Program):
    COMMAND = "make status"

    def __init__(self, settings, work):
        super().__init__(settings, work, os.path.join(TREE, "build", "status.log"))
        self.destination = None
        self.registry = settings.registry
        self.served_tree = os.path.join(work, "served")
        self.served = {APT: {}, YUM: {}}
        self.faults = []  # a line each: an index that does not verify
        self.decision = None
        self.tags = {}  # {floating tag: what it names, as said}


def read(status):
    """The keyring and every channel's indexes, each channel checked as
    apt and dnf check it (the signatures, the unsigned Release too, each
    index by its checksum), the packages not read."""
    status.destination = destination(status.settings.destination, status.settings, status)
    os.makedirs(status.served_tree)
    status.destination.fetch(served.indexes(), status.served_tree, "reading what is served")
    keyring = os.path.join(status.served_tree, KEYRING)
    if not os.path.isfile(keyring):
        raise Refused("%s serves no %s: nothing is published there"
                      % (status.destination.text, KEYRING))

    def listed(tree, label, path, digest, size, what):
        del tree, label, path, digest, size, what  # the packages are not read

    for channel in CHANNELS:
        for kind in (APT, YUM):
            try:
                if kind == APT:
                    found = read_apt(status.served_tree, "served", channel, keyring, status.work,
                                     plain_too=True, present=listed)
                else:
                    found = read_yum(status.served_tree, "served", channel, keyring, present=listed)
            except Refused as fault:
                status.faults.append(str(fault))
                found = None
            status.served[kind][channel] = found


def decide(status):
    status.decision = rollout.served_decision(status.served)


def tags(status):
    """What each floating tag names: the release whose own tag names the
    same image."""
    if not status.registry:
        raise NothingToDo("no REGISTRY= given")
    decision = status.decision
    versions = package_versions.in_order(decision.yum | set(decision.apt) | decision.halted)
    digests = {version: images.digest_of(status, "%s:%s" % (status.registry, version))
               for version in versions}
    for tag, decided in decision.floating.items():
        named = images.digest_of(status, "%s:%s" % (status.registry, tag))
        found = [version for version in versions if named and digests[version] == named]
        said = found[-1] if found else "no tag" if named is None else \
            "an image no served release's tag names (%s)" % named
        if decided is not None and decided not in found:
            said += "; the channels' highest whole release of its line is %s" % decided
        status.tags[tag] = said


def report(status):
    decision = status.decision
    for channel in CHANNELS:
        for kind in (APT, YUM):
            found = status.served[kind][channel]
            if found is None:
                continue
            versions = package_versions.in_order(rollout.agent_versions(found))
            line = "%s %s: serves %s" % (kind, channel, ", ".join(versions) or "nothing")
            if channel == STABLE and kind == APT:
                line += "".join("; rolling out %s to %d %% of machines" % (version, share)
                                for version, share in sorted(decision.rolling().items()))
                line += "".join("; %s halted: no machine takes it" % version
                                for version in package_versions.in_order(decision.halted))
            if channel == STABLE and kind == YUM:
                waiting = package_versions.in_order(set(decision.rolling()) - decision.yum)
                line += "".join("; %s comes at 100 %% of its rollout" % version
                                for version in waiting)
            print(line)
    for tag, said in sorted(status.tags.items()):
        print("%s:%s: %s" % (status.registry, tag, said))
    if status.faults:
        for fault in status.faults:
            print("does not verify: " + fault)
        status.exit_status = 1
    else:
        print("every channel's indexes verify with the served %s" % KEYRING)


STAGES = (
    ("the served keyring and indexes, read as machines read them", read),
    ("what each channel and tag serves", decide),
    ("what the registry's floating tags name", tags),
    ("what is served", report),
)

if __name__ == "__main__":
    sys.exit(main(lambda work: Status(StatusSettings(), work), STAGES, "quorvane-status-"))
