"""The destination: the folder a web server serves, here or over ssh
([user@]host:path, as rsync reads it, a path without a leading / or with
~/ being below the user's home there; ssh as rsync runs it, RSYNC_RSH or
else ssh, with the user's own ssh configuration), and its lock; or a
bucket of an object store (s3://bucket[/prefix], bucket.py), which
answers the same questions.

The lock is flock(1) on the destination folder itself, held by a process
there for as long as this publish runs: it writes nothing, and it is let
go when the publish ends, however it ends (a killed publish closes the
pipe the holder reads). The holder answers each line it is sent, so the
publish asks it, before each step that changes the destination, whether
it still holds the lock: a connection that dropped, or a holder that was
ended, stops the publish there."""

import os
import re
import select
import shlex
import subprocess

from publishing.upload_progress import RSYNC_OPTIONS
from tool import Refused

LOCK_HELD = 75  # flock -E: another publish holds the lock
# How long the holder may take to answer (a slow link, a busy host).
LOCK_ANSWER_SECONDS = 60
# ssh's keepalives for the holder's connection, which is idle for as long
# as an upload step takes: a connection that a firewall or NAT would drop
# for idleness is kept, and one that is dead is noticed.
KEEPALIVE = ["-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4"]


def destination(text, settings=None):
    """The destination DESTINATION= names: a Folder, or a Bucket. Given
    settings, a bucket is also given what it is reached with."""
    if text.startswith("s3://"):
        # pylint: disable=import-outside-toplevel (boto3 only for buckets)
        from publishing.bucket import Bucket
        return Bucket(text, settings)
    return Folder(text)


def rsync(publication, *arguments):
    limit = publication.settings.bwlimit
    return ["rsync", "--links", "--times", *(["--bwlimit=" + limit] if limit else []),
            *arguments]


class Folder:
    # What a publish makes unreferenced goes at once: a web server serving
    # a folder sends what is there now.
    removal_hold = None

    def __init__(self, text):
        self.text = text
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

    def rsync(self, relative=""):
        """The destination (or a path below it) as rsync takes it."""
        path = os.path.join(self.path, relative) if relative else self.path.rstrip("/") or "/"
        return "%s:%s" % (self.host, path) if self.host else path

    def fetch(self, publication, includes, into, what):
        """The destination's files that `includes` (rsync filter patterns)
        name, with their times, into the folder `into`; none whose name
        starts with a dot."""
        publication.run(["rsync", "--recursive", "--links", "--times", "--exclude=.*",
                         *("--include=" + pattern for pattern in includes), "--exclude=*",
                         self.rsync() + "/", into + "/"], "%s from %s" % (what, self.text))

    def put(self, publication, tree, files, step):
        """Uploads `files` of `tree`, all put into place at the end."""
        listing = os.path.join(publication.work, "upload-%d" % step)
        with open(listing, "wb") as written:
            written.write(b"".join(os.fsencode(path) + b"\0" for path in files))
        publication.run(rsync(publication, "--delay-updates", "--from0",
                              "--files-from=" + listing, *RSYNC_OPTIONS, tree + "/",
                              self.rsync() + "/"),
                        "uploading to %s (step %d)" % (self.text, step),
                        watch=publication.upload_progress.rsync_said)

    def command(self, script, keepalive=False):
        """A shell `script` run where the destination is."""
        if not self.host:
            return ["sh", "-c", script]
        shell = shlex.split(os.environ.get("RSYNC_RSH") or "ssh")
        if keepalive and os.path.basename(shell[0]) == "ssh":
            shell[1:1] = KEEPALIVE
        return [*shell, "--", self.host, script]

    def listing(self, publication, tops, link_tops=()):
        """(files, links): every file below the paths `tops` of the
        destination (those it has), as {path: size}, and the paths there
        that are symbolic links, `tops` and `link_tops` themselves included;
        from one listing made there, no file read."""
        script = ("cd -- %s && for top in %s; do if [ -L \"$top\" ]; then "
                  "printf 'l 0 %%s\\0' \"$top\"; elif [ -d \"$top\" ]; then "
                  "find \"$top\" -mindepth 1 \\( -type f -printf 'f %%s %%p\\0' \\) -o "
                  "\\( -type l -printf 'l 0 %%p\\0' \\); fi; done; for top in %s; do "
                  "if [ -L \"$top\" ]; then printf 'l 0 %%s\\0' \"$top\"; fi; done"
                  % (shlex.quote(self.path), " ".join(shlex.quote(top) for top in tops),
                     " ".join(shlex.quote(top) for top in link_tops) or "''"))
        listed = publication.run(self.command(script), "listing what %s serves" % self.text,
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

    def differing(self, publication, expected):
        """The paths of `expected` ({path: SHA-256}) whose file at the
        destination is missing or has another checksum, checked there
        (sha256sum --check, over ssh too): only what fails comes back."""
        if not expected:
            return set()
        script = "cd -- %s && sha256sum --check --quiet" % shlex.quote(self.path)
        checked = publication.run(self.command(script), "checking what %s serves" % self.text,
                                  capture=True, check=False, stdin=b"".join(
                                      b"%s  %s\n" % (digest.encode(), os.fsencode(path))
                                      for path, digest in sorted(expected.items())))
        failed = set()
        for line in (checked.stdout or b"").decode("utf-8", "replace").splitlines():
            match = re.fullmatch(r"(.+): FAILED( open or read)?", line)
            if match and match.group(1) in expected:
                failed.add(match.group(1))
        if checked.returncode != 0 and not failed:
            raise Refused("cannot check what %s serves; log: %s" % (self.text, publication.log))
        return failed

    def checksums(self, publication, paths):
        """{path: SHA-256} of those of `paths` that are files at the
        destination, computed there."""
        script = "cd -- %s && for path in %s; do if [ -f \"$path\" ]; then " \
                 "sha256sum -- \"$path\"; fi; done" % (
                     shlex.quote(self.path), " ".join(shlex.quote(path) for path in paths))
        said = publication.run(self.command(script), "reading the indexes %s serves"
                               % self.text, capture=True)
        found = {}
        for line in said.decode("utf-8", "replace").splitlines():
            digest, _, path = line.partition("  ")
            found[path] = digest
        return found

    def remove(self, publication, paths):
        """Removes the files `paths` of the destination, there, in that
        order, each named in the log."""
        if paths:
            with open(publication.log, "ab") as log:
                log.write(b"".join(b"removing %s\n" % os.fsencode(path) for path in paths))
            script = "cd -- %s && xargs -0 rm -f --" % shlex.quote(self.path)
            publication.run(self.command(script), "removing what %s no longer serves"
                            % self.text, stdin=b"".join(os.fsencode(path) + b"\0"
                                                        for path in paths))

    def acquire(self, publication):
        """Holds the lock until release(); refuses when another publish
        holds it, or when the destination is no folder."""
        folder = shlex.quote(self.path)
        script = ('test -d %s || { echo "no folder"; exit 3; }; '
                  'exec flock -n -E %d %s sh -c "echo locked; while read -r _; do echo held; '
                  'done"' % (folder, LOCK_HELD, folder))
        with open(publication.log, "ab") as log:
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
        raise Refused("cannot reach %s to lock it; log: %s" % (self.text, publication.log))

    def still_locked(self):
        """Refuses unless the holder still answers, and so holds the lock."""
        holder = getattr(self, "holder", None)
        answer = b""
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
        holder = getattr(self, "holder", None)
        if holder:
            try:
                holder.stdin.close()
            except OSError:
                pass
            holder.wait()
            self.holder = None
