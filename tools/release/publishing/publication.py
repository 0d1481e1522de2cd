"""What the stages of a publish share: the settings, the release and its
keyring, the destination, the signer, what is served, and the tree about
to be uploaded."""

import os
import sys

import tool
from context import TREE
from repository_layout import APT, YUM


class Publication:
    def __init__(self, settings, work):
        self.settings = settings
        self.work = work  # a temporary folder, removed when the publish ends
        self.tree = TREE
        self.log = os.path.join(TREE, "build", "publish.log")
        self.environment = {key: value for key, value in os.environb.items()
                            if key not in (b"LANG", b"LANGUAGE")}
        self.environment.update({b"LC_ALL": b"C.UTF-8", b"TZ": b"UTC"})
        self.release = None  # the released dist/ folder
        self.version = None  # its version, as text
        self.time = None  # when what is signed now is signed (the keys' Signer reads it)
        self.release_time = None
        self.keyring = None  # the release's public keyring
        self.signer = None
        self.destination = None
        self.registry = None
        self.drop = []  # the versions DROP= takes out
        self.lock = None
        # By kind (APT, YUM) and channel: what the release, the served tree
        # and the tree to upload list (repository_reader.Channel).
        self.released = {APT: {}, YUM: {}}
        self.served = {APT: {}, YUM: {}}
        self.published = {APT: {}, YUM: {}}
        self.changed = set()  # (kind, channel) whose indexes are written anew
        self.dropped = {APT: set(), YUM: set()}  # packages DROP= takes out
        self.lines = []  # what was pushed, a line a tag
        self.served_tree = os.path.join(work, "served")
        self.new_tree = os.path.join(work, "new")

    def run(self, command, what, **kwargs):
        kwargs.setdefault("cwd", self.tree)
        return tool.run(command, self.log, what, env=self.environment, **kwargs)

    @staticmethod
    def say(line):
        print("make publish: " + line, flush=True)

    @staticmethod
    def warn(line):
        print("make publish: " + line, file=sys.stderr, flush=True)
