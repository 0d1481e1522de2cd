"""What the stages of a publish share: the settings, the release and its
keyring, the destination, the signer, what is served, and the tree about
to be uploaded."""

import os

import openpgp
import package_versions
import signatures
from context import TREE, Program
from repository_layout import APT, YUM


class Publication(Program):
    COMMAND = "make publish"

    def __init__(self, settings, work):
        super().__init__(settings, work, os.path.join(TREE, "build", "publish.log"))
        self.release = None  # the released dist/ folder
        self.version = None  # its version, as text
        self.release_time = None  # the newest time of its repositories
        self.keyring = None  # the release's public keyring
        self.destination = None
        self.registry = None
        self.drop = []  # the versions DROP= takes out
        # By kind (APT, YUM) and channel: what the release, the served tree
        # and the checked tree to upload list (repository_reader.Channel).
        self.released = {APT: {}, YUM: {}}
        self.served = {APT: {}, YUM: {}}
        self.published = {APT: {}, YUM: {}}
        # By kind and channel: what the merge puts in the new tree, as
        # ({path: checksum}, {path: (package, version)}).
        self.merged = {APT: {}, YUM: {}}
        self.changed = set()  # (kind, channel) whose indexes are written anew
        self.dropped = {APT: set(), YUM: set()}  # packages DROP= takes out
        self._dropped_spellings = None
        self.lines = []  # what was pushed, a line a tag
        self.rpm_keys, self.rpms_signed = None, set()
        self.served_tree = os.path.join(work, "served")  # the served indexes, no package
        # What the destination holds below apt/ and yum/, {path: size}; the
        # packages checked there, {path: checksum}; those the served indexes
        # list, {path}; and the release's there already with other bytes.
        self.served_listing, self.served_by_checksum, self.served_listed = {}, {}, set()
        self.served_otherwise = set()
        self.new_tree = os.path.join(work, "new")

    def dropped_spellings(self):
        """The versions DROP= takes out, as the packages spell them."""
        if self.drop and self._dropped_spellings is None:
            _, spellings = package_versions.spellings([drop.encode() for drop in self.drop],
                                                      self.work, self.log)
            self._dropped_spellings = set(spellings.values()) - {""}
        return self._dropped_spellings or set()

    def rpm_signed(self, path, digest):
        """The Verdict on the .rpm `path` (of checksum `digest`): signed by a
        key of the release's keyring? Each file good is checked once."""
        if digest not in self.rpms_signed:
            if self.rpm_keys is None:
                self.rpm_keys = signatures.RpmKeys(self.keyring,
                                                   os.path.join(self.work, "rpm-keys"))
            verdict = self.rpm_keys.signed(path)
            if not verdict.good:
                return verdict
            self.rpms_signed.add(digest)
        return openpgp.Verdict(True)

    def close(self):
        if self.destination:
            self.destination.release()
        super().close()
