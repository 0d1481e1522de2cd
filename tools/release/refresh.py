#!/usr/bin/env python3
"""make refresh: apt's indexes at a destination signed anew, with a new
Date and Valid-Until, for a cron job, when a publish gave them VALID_FOR=
(publishing/indexes.py says why). Under the publish's lock; only each apt
channel's Release, Release.gpg and InRelease change, as a publish puts
them last, so that a refresh stopped at any point leaves the channels as
they were or refreshed, and one run again completes. RELEASING.md says
how to run it."""

import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))

# pylint: disable=wrong-import-position
from context import TREE, main  # noqa: E402
from publishing import check, given, indexes, keys, served, upload  # noqa: E402
from publishing.publication import Publication  # noqa: E402
from settings import RefreshSettings  # noqa: E402
from tool import NothingToDo  # noqa: E402

NOTHING = "no channel there carries Valid-Until (make publish VALID_FOR= gives it)"


class Refresh(Publication):
    COMMAND = "make refresh"

    def __init__(self, settings, work):
        super().__init__(settings, work)
        self.log = os.path.join(TREE, "build", "refresh.log")


def unless_nothing(stage):
    """`stage`, when there is something to refresh."""
    def run(refresh):
        if refresh.nothing:
            raise NothingToDo(NOTHING)
        stage(refresh)
    return run


def report(refresh):
    if refresh.nothing:
        refresh.say("nothing to refresh at %s: %s" % (refresh.destination.text, NOTHING))
        return
    for line in indexes.due(refresh):
        print(line)


STAGES = (
    ("what the refresh is given", given.destination_of),
    ("the keys, OPENPGP_KEY's", keys.own),
    ("the destination's lock", served.lock),
    ("the indexes the destination serves, read with the keys", served.indexes_read),
    ("apt's top indexes, dated now and signed", indexes.refresh),
    ("the new top indexes, checked before upload", unless_nothing(check.tops)),
    ("the top indexes, uploaded", unless_nothing(upload.tops)),
    ("when the next refresh is due", report),
)


if __name__ == "__main__":
    sys.exit(main(lambda work: Refresh(RefreshSettings(), work), STAGES, "quorvane-refresh-"))
