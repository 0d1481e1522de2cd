"""The destination: what DESTINATION= names, and every kind of it answers
the same questions (Destination), in the served tree's own terms: paths
below the served folder, as repository_layout.py lays them out. KINDS
says which kind a DESTINATION= text is, and each kind checks its own
settings and is made from its text, its settings, and what the program
gives it (Given: the log, the runner), never the publication.

A folder a web server serves, here or over ssh ([user@]host:path, as
rsync reads it, a path without a leading / or with ~/ being below the
user's home there; ssh as rsync runs it, RSYNC_RSH or else ssh, with the
user's own ssh configuration), with its lock; or a bucket of an object
store (s3://bucket[/prefix], bucket.py).

A folder's lock is flock(1) on the folder itself, held by a process
there for as long as this publish runs: it writes nothing, and it is let
go when the publish ends, however it ends (a killed publish closes the
pipe the holder reads). The holder answers each line it is sent, so the
publish asks it, before each step that changes the destination, whether
it still holds the lock: a connection that dropped, or a holder that was
ended, stops the publish there."""

import dataclasses
import os
import re
import select
import shlex
import subprocess
import typing

from publishing.bucket import Bucket
from publishing.upload_progress import RSYNC_OPTIONS
from tool import Refused

LOCK_HELD = 75  # flock -E: another publish holds the lock
# How long the holder may take to answer (a slow link, a busy host).
LOCK_ANSWER_SECONDS = 60
# ssh's keepalives for the holder's connection, which is idle for as long
# as an upload step takes: a connection that a firewall or NAT would drop
# for idleness is kept, and one that is dead is noticed.
KEEPALIVE = ["-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4"]


@dataclasses.dataclass(frozen=True)
class Given:
    """What a destination is given by the program that uses it: the log
    (every command and what it says go there), how a tool is run (as
    Program.run runs it), how a warning is said, and a folder of its own
    for what it writes here."""

    log: str
    run: typing.Callable
    warn: typing.Callable
    work: str


class Destination(typing.Protocol):
    """What each kind of destination answers. Paths are below the served
    folder (repository_layout.py); a refusal is tool.Refused, on one line.
    A fourth kind implements every member and gets its row in KINDS."""

    text: str  # DESTINATION= as given
    # Seconds a file that a publish no longer names stays after the
    # indexes that named it were replaced: caches in front may still hand
    # those out (0: what is served is what is there now).
    removal_hold: int

    @classmethod
    def check(cls, text: str, options) -> None:
        """Refuses a DESTINATION= of this kind, or a setting of `options`
        (settings.DestinationSettings), that cannot be used."""

    def lock(self) -> None:
        """Takes the lock, held until release(); refuses when another
        publish holds it, or when there is no destination to lock."""

    def still_locked(self) -> None:
        """Refuses unless the lock is still held."""

    def release(self) -> None:
        """Lets the lock go (none taken: nothing)."""

    def listing(self, tops: typing.Iterable[str], link_tops: typing.Iterable[str] = ()) \
            -> tuple[dict[str, int], set[str]]:
        """({path: size} of every file below the paths `tops` there, the
        paths there that are symbolic links, `tops` and `link_tops`
        included); no file read."""

    def fetch(self, paths: typing.Iterable[str], into: str, what: str) -> None:
        """Each of `paths` that is there (a file, or a folder: every file
        below it), with its time, into the folder `into`; none whose name
        or folder's starts with a dot. `what` names it in the log."""

    def differing(self, expected: dict[str, str]) -> set[str]:
        """The paths of `expected` ({path: SHA-256}) whose file there is
        missing or holds other bytes."""

    def checksums(self, paths: typing.Iterable[str]) -> dict[str, str]:
        """{path: SHA-256} of those of `paths` that are files there."""

    def put(self, tree: str, files: list[str], step: int, progress) -> None:
        """The `files` of `tree` put there, all in place when it returns,
        told to `progress` (upload_progress.UploadProgress)."""

    def remove(self, paths: list[str]) -> None:
        """The files `paths` removed there, in that order, each named in
        the log."""

    def tops_age(self, paths: typing.Iterable[str]) -> float | None:
        """Seconds since the newest of `paths` there was written, by the
        destination's clock; None when none is there."""

    def usage(self) -> str:
        """What the publish used there, for the log's "store:" line."""


def kind_of(text):
    """The kind of destination `text` names (KINDS' first that claims it)."""
    return next(kind for claims, kind in KINDS if claims(text))


def check(text, options):
    kind_of(text).check(text, options)


def destination(text, options, program):
    """The destination DESTINATION= names, of its kind, for `program`
    (context.Program): made from its text, `options` (the settings) and
    what the program gives it."""
    given = Given(program.log, program.run, program.warn,
                  os.path.join(program.work, "destination"))
    os.makedirs(given.work, exist_ok=True)
    return kind_of(text)(text, options, given)


def rsync(options, *arguments):
    limit = options.bwlimit if options else None
    return ["rsync", "--links", "--times", *(["--bwlimit=" + limit] if limit else []),
            *arguments]


def patterns(paths):
    """rsync's filter of `paths` (each a file or a folder) and the folders
    above them, so that rsync goes down to them."""
    found = []
    for path in paths:
        parts = path.strip("/").split("/")
        found += ["/%s/" % "/".join(parts[:end]) for end in range(1, len(parts))]
        found += ["/" + "/".join(parts), "/%s/***" % "/".join(parts)]
    return list(dict.fromkeys(found))


class Folder:
    """A folder here, or over ssh: rsync puts and fetches, and every other
    question is answered by commands run there."""

    # What a publish makes unreferenced goes at once: a web server serving
    # a folder sends what is there now.
    removal_hold = 0

    def __init__(self, text, options=None, given=None):
        self.text, self.options, self.given = text, options, given
        self.holder, self.commands = None, 0
        remote = re.fullmatch(r"([^/:]+):(.*)", text)
        if remote:
            self.host, path = remote.groups()
            if self.host.startswith("-") or not path:
                raise Refused("DESTINATION=%s: give a folder, or [user@]host:path" % text)
            # ~/dir and dir are below the home, where ssh starts: as rsync
            # takes them. (The shell there never sees a ~: paths are quoted.)
            if path == "~":
                path = "."
            elif path.startswith("~/"):
                path = path[2:] or "."
            self.path = path
        else:
            self.host, self.path = None, os.path.abspath(text)

    @classmethod
    def check(cls, text, options):
        cls(text)
        if options.bwlimit and not options.bwlimit.isdigit():
            raise Refused("BWLIMIT=%s: give KiB per second, a whole number" % options.bwlimit)
        # A folder needs neither, but a mistyped one is refused as it is for
        # a bucket, not taken in silence.
        Bucket.check_settings(options)

    def run(self, command, what, **kwargs):
        self.commands += 1
        return self.given.run(command, what, **kwargs)

    def rsync(self, relative=""):
        """The destination (or a path below it) as rsync takes it."""
        path = os.path.join(self.path, relative) if relative else self.path.rstrip("/") or "/"
        return "%s:%s" % (self.host, path) if self.host else path

    def fetch(self, paths, into, what):
        self.run(["rsync", "--recursive", "--links", "--times", "--exclude=.*",
                  *("--include=" + pattern for pattern in patterns(paths)), "--exclude=*",
                  self.rsync() + "/", into + "/"], "%s from %s" % (what, self.text))

    def put(self, tree, files, step, progress):
        """Uploads `files` of `tree`, all put into place at the end."""
        listing = os.path.join(self.given.work, "upload-%d" % step)
        with open(listing, "wb") as written:
            written.write(b"".join(os.fsencode(path) + b"\0" for path in files))
        self.run(rsync(self.options, "--delay-updates", "--from0", "--files-from=" + listing,
                       *RSYNC_OPTIONS, tree + "/", self.rsync() + "/"),
                 "uploading to %s (step %d)" % (self.text, step), watch=progress.rsync_said)

    def command(self, script, keepalive=False):
        """A shell `script` run where the destination is."""
        if not self.host:
            return ["sh", "-c", script]
        shell = shlex.split(os.environ.get("RSYNC_RSH") or "ssh")
        if keepalive and os.path.basename(shell[0]) == "ssh":
            shell[1:1] = KEEPALIVE
        return [*shell, "--", self.host, script]

    def listing(self, tops, link_tops=()):
        """From one listing made there."""
        script = ("cd -- %s && for top in %s; do if [ -L \"$top\" ]; then "
                  "printf 'l 0 %%s\\0' \"$top\"; elif [ -d \"$top\" ]; then "
                  "find \"$top\" -mindepth 1 \\( -type f -printf 'f %%s %%p\\0' \\) -o "
                  "\\( -type l -printf 'l 0 %%p\\0' \\); fi; done; for top in %s; do "
                  "if [ -L \"$top\" ]; then printf 'l 0 %%s\\0' \"$top\"; fi; done"
                  % (shlex.quote(self.path), " ".join(shlex.quote(top) for top in tops),
                     " ".join(shlex.quote(top) for top in link_tops) or "''"))
        listed = self.run(self.command(script), "listing what %s serves" % self.text,
                          capture=True)
        files, links = {}, set()
        for entry in listed.split(b"\0"):
            kind, _, rest = entry.partition(b" ")
            size, _, path = rest.partition(b" ")
            if path:
                if kind == b"l":
                    links.add(os.fsdecode(path))
                else:
                    files[os.fsdecode(path)] = int(size)
        return files, links

    def differing(self, expected):
        """Checked there (sha256sum --check, over ssh too): only what fails
        comes back."""
        if not expected:
            return set()
        script = "cd -- %s && sha256sum --check --quiet" % shlex.quote(self.path)
        checked = self.run(self.command(script), "checking what %s serves" % self.text,
                           capture=True, check=False, stdin=b"".join(
                               b"%s  %s\n" % (digest.encode(), os.fsencode(path))
                               for path, digest in sorted(expected.items())))
        failed = set()
        for line in (checked.stdout or b"").decode("utf-8", "replace").splitlines():
            match = re.fullmatch(r"(.+): FAILED( open or read)?", line)
            if match and match.group(1) in expected:
                failed.add(match.group(1))
        if checked.returncode != 0 and not failed:
            raise Refused("cannot check what %s serves; log: %s" % (self.text, self.given.log))
        return failed

    def checksums(self, paths):
        """Computed there."""
        script = "cd -- %s && for path in %s; do if [ -f \"$path\" ]; then " \
                 "sha256sum -- \"$path\"; fi; done" % (
                     shlex.quote(self.path), " ".join(shlex.quote(path) for path in paths))
        said = self.run(self.command(script), "reading the indexes %s serves" % self.text,
                        capture=True)
        found = {}
        for line in said.decode("utf-8", "replace").splitlines():
            digest, _, path = line.partition("  ")
            found[path] = digest
        return found

    def remove(self, paths):
        if paths:
            with open(self.given.log, "ab") as log:
                log.write(b"".join(b"removing %s\n" % os.fsencode(path) for path in paths))
            script = "cd -- %s && xargs -0 rm -f --" % shlex.quote(self.path)
            self.run(self.command(script), "removing what %s no longer serves" % self.text,
                     stdin=b"".join(os.fsencode(path) + b"\0" for path in paths))

    def tops_age(self, paths):
        """By the clock there."""
        script = "cd -- %s && for path in %s; do if [ -f \"$path\" ]; then " \
                 "stat -c %%Y -- \"$path\"; fi; done; date +now%%s" % (
                     shlex.quote(self.path), " ".join(shlex.quote(path) for path in paths))
        said = self.run(self.command(script), "reading the times of %s's indexes" % self.text,
                        capture=True).decode("ascii", "replace").split()
        times = [int(word) for word in said if word.isdigit()]
        now = [int(word[3:]) for word in said if word.startswith("now")]
        return now[0] - max(times) if times and now else None

    def usage(self):
        return "%d commands run for %s" % (self.commands, self.text)

    def lock(self):
        """Refuses too when the destination is no folder."""
        folder = shlex.quote(self.path)
        script = ('test -d %s || { echo "no folder"; exit 3; }; '
                  'exec flock -n -E %d %s sh -c "echo locked; while read -r _; do echo held; '
                  'done"' % (folder, LOCK_HELD, folder))
        with open(self.given.log, "ab") as log:
            log.write(b"$ lock %s\n" % os.fsencode(self.text))
            holder = subprocess.Popen(self.command(script, keepalive=True),
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        said = holder.stdout.readline()
        if said == b"locked\n":
            self.holder = holder
            return
        holder.stdin.close()
        status = holder.wait()
        if status == LOCK_HELD:
            raise Refused("another publish to %s is running (it holds the lock); "
                          "try again when it is done" % self.text)
        if said == b"no folder\n":
            raise Refused("%s is not a folder; make it, as the web server's, first" % self.text)
        raise Refused("cannot reach %s to lock it; log: %s" % (self.text, self.given.log))

    def still_locked(self):
        """Refuses unless the holder still answers, and so holds the lock."""
        holder, answer = self.holder, b""
        if holder and holder.poll() is None:
            try:
                holder.stdin.write(b"?\n")
                holder.stdin.flush()
                ready, _, _ = select.select([holder.stdout], [], [], LOCK_ANSWER_SECONDS)
                answer = holder.stdout.readline() if ready else b""
            except OSError:
                answer = b""
        if answer != b"held\n":
            raise Refused("the lock on %s was lost (the process that held it there ended, or "
                          "its connection did): another publish may have run meanwhile; run "
                          "make publish again" % self.text)

    def release(self):
        holder, self.holder = self.holder, None
        if holder:
            try:
                holder.stdin.close()
            except OSError:
                pass
            holder.wait()


# The kinds of destination: the first whose test takes DESTINATION= is
# its kind.
KINDS = (
    (lambda text: text.startswith("s3://"), Bucket),  # s3://bucket[/prefix]
    (lambda text: True, Folder),  # a folder here, or [user@]host:path over ssh
)
