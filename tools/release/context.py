"""What the stages of a release share: the version and the release's time,
the settings, the signer, the builds, and the files made so far."""

import os
import re
import sys

import tool

TREE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    os.pardir, os.pardir))


class Build:
    """A target's release build: build/release-<preset>, and its log."""

    def __init__(self, row):
        self.row = row
        self.folder = os.path.join(TREE, "build", "release-" + row.preset)
        self.log = self.folder + ".log"
        self.executable = os.path.join(self.folder, row.executable)


class Artifact:
    """A file of dist/: its path and kind ("archive", "deb", "rpm", "msi",
    "image", "keyring", "sbom", "checksums"), and the target it is for."""

    def __init__(self, path, kind, row=None):
        self.path, self.kind, self.row = path, kind, row

    @property
    def name(self):
        return os.path.basename(self.path)


class Release:
    def __init__(self, settings, work):
        self.settings = settings
        self.work = work  # a temporary folder, removed when the release ends
        self.tree = TREE
        self.dist = os.path.join(TREE, "dist")
        self.log = os.path.join(TREE, "build", "release.log")
        self.version = None  # bytes: the banner takes any text
        self.time = None  # seconds since 1970
        self.commit = None  # the commit released, when it is known
        self.signer = None
        self.changelogs = None  # the folder of the packages' changelogs
        self.changelog_date = None  # the date of the version's entry
        self.maintainer = None  # the packages' maintainer
        self.linux_package_version = None  # as the .deb and .rpm spell it; "" if none
        self.builds = []
        self.artifacts = []
        # What every tool runs with: nothing of the builder's locale or time
        # zone, and the release's version and time for the build.
        self.environment = {key: value for key, value in os.environb.items()
                            if key not in (b"LANG", b"LANGUAGE")}
        self.environment.update({b"LC_ALL": b"C.UTF-8", b"TZ": b"UTC"})

    @property
    def version_text(self):
        """The version as text (JSON, file contents): a byte that is not
        UTF-8 shows as U+FFFD."""
        return self.version.decode("utf-8", "replace")

    @property
    def version_in_file_name(self):
        """The version as file names carry it: each byte other than letters,
        digits and . _ + - becomes "_" (as cmake/Packaging.cmake has it)."""
        return re.sub(rb"[^A-Za-z0-9._+-]", b"_", self.version).decode("ascii")

    def set_version(self, version, time):
        self.version, self.time = version, time
        self.environment[b"QUORVANE_RELEASE_VERSION"] = version
        self.environment[b"SOURCE_DATE_EPOCH"] = str(time).encode()

    def run(self, command, what, log=None, **kwargs):
        """An external tool, in the tree, with the release's environment."""
        kwargs.setdefault("cwd", self.tree)
        return tool.run(command, log or self.log, what, env=self.environment, **kwargs)

    def add(self, path, kind, row=None):
        self.artifacts.append(Artifact(path, kind, row))

    def of_kind(self, *kinds):
        return [artifact for artifact in self.artifacts if artifact.kind in kinds]

    @staticmethod
    def say(line):
        """One line for the releaser, on standard output."""
        print("make release: " + line, flush=True)

    @staticmethod
    def warn(line):
        print("make release: " + line, file=sys.stderr, flush=True)
