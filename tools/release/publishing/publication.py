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
    AFTER_STOP = "clients still read what was served; run make publish again: it completes"

    def __init__(self, settings, work):
        super().__init__(settings, work, os.path.join(TREE, "build", "publish.log"))
        self.release = None  # the released dist/ folder
        self.version = None  # its version, as text
        self.spelled = None  # as its packages spell it
        self.is_prerelease = False  # its channel is the prerelease one alone
        self.release_time = None  # the newest time of its repositories
        self.keyring = None  # the release's public keyring
        self.allowed_signers = None  # the line for its SHA256SUMS.sig, in a file (keys.py)
        self.destination = None
        self.registry = None
        self.drop = []  # the versions DROP= takes out
        self.rollout = 100  # ROLLOUT=: the share of apt's stable machines (rollout.py)
        self.phased = {}  # {channel: {package path: percent}} as apt's indexes will say
        self.decision = None  # what each channel and tag serves (rollout.Decision)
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
        self.picture = None  # what the destination serves, in one picture (served.Served)
        self.tags = None  # the registry's tags the image goes to (registry.choose)
        self.moved = {}  # {tag: version}: floating tags that go to another release's image
        self.downloads_served = False  # releases/<version>/ was served whole already
        self.removed = []  # what the upload removed at the destination
        self.held_back = 0  # how many files it left there for caches (upload.py)
        self.new_tree = os.path.join(work, "new")
        self.signing_clock = None  # when the indexes are signed (indexes.py)
        self.valid_for = 0  # how long apt's indexes signed stay valid, in seconds
        self.signed = {}  # {apt channel: the Date its InRelease is signed with}
        self.nothing = False  # make refresh: no channel to refresh
        self.upload_progress = None  # how far the upload is (upload_progress.py)

    def dropped_by_version(self):
        """{version DROP= takes out: its packages' spelling ("" where no
        package can carry it)}."""
        if self.drop and self._dropped_spellings is None:
            _, spellings = package_versions.spellings([drop.encode() for drop in self.drop],
                                                      self.work, self.log)
            self._dropped_spellings = {version.decode(): spelling
                                       for version, spelling in spellings.items()}
        return self._dropped_spellings or {}

    def dropped_spellings(self):
        """The versions DROP= takes out, as the packages spell them."""
        return set(self.dropped_by_version().values()) - {""}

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
