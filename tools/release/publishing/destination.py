"""The destination: the folder a web server serves, here or over ssh
([user@]host:path, as rsync reads it; ssh as rsync runs it, RSYNC_RSH or
else ssh, with the user's own ssh configuration), and its lock.

The lock is flock(1) on the destination folder itself, held by a process
there for as long as this publish runs: it writes nothing, and it is let
go when the publish ends, however it ends (a killed publish closes the
pipe the holder reads)."""

import os
import re
import shlex
import subprocess

from tool import Refused

LOCK_HELD = 75  # flock -E: another publish holds the lock


class Destination:
    def __init__(self, text):
        self.text = text
        remote = re.fullmatch(r"([^/:]+):(.*)", text)
        if remote:
            self.host, self.path = remote.groups()
            if self.host.startswith("-") or not self.path:
                raise Refused("DESTINATION=%s: give a folder, or [user@]host:path" % text)
        else:
            self.host, self.path = None, os.path.abspath(text)

    def rsync(self, relative=""):
        """The destination (or a path below it) as rsync takes it."""
        path = os.path.join(self.path, relative) if relative else self.path.rstrip("/") or "/"
        return "%s:%s" % (self.host, path) if self.host else path

    def command(self, script):
        """A shell `script` run where the destination is."""
        if not self.host:
            return ["sh", "-c", script]
        return [*shlex.split(os.environ.get("RSYNC_RSH") or "ssh"), "--", self.host, script]

    def listing(self, publication, tops):
        """{path: size} of every file below the folders `tops` of the
        destination (those it has), from one listing made there: no file is
        read."""
        script = ("cd -- %s && for top in %s; do if [ -d \"$top\" ]; then "
                  "find \"$top\" -type f -printf '%%s %%p\\0'; fi; done"
                  % (shlex.quote(self.path), " ".join(shlex.quote(top) for top in tops)))
        listed = publication.run(self.command(script), "listing what %s serves" % self.text,
                                 capture=True)
        found = {}
        for entry in listed.split(b"\0"):
            size, _, path = entry.partition(b" ")
            if path:
                found[os.fsdecode(path)] = int(size)
        return found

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

    def remove(self, publication, paths):
        """Removes the files `paths` of the destination, there."""
        if paths:
            script = "cd -- %s && xargs -0 rm -f --" % shlex.quote(self.path)
            publication.run(self.command(script), "removing what %s no longer serves"
                            % self.text, stdin=b"".join(os.fsencode(path) + b"\0"
                                                        for path in paths))

    def acquire(self, publication):
        """Holds the lock until release(); refuses when another publish
        holds it, or when the destination is no folder."""
        folder = shlex.quote(self.path)
        script = ('test -d %s || { echo "no folder"; exit 3; }; '
                  'exec flock -n -E %d %s sh -c "echo locked; exec cat >/dev/null"'
                  % (folder, LOCK_HELD, folder))
        with open(publication.log, "ab") as log:
            log.write(b"$ lock %s\n" % os.fsencode(self.text))
            holder = subprocess.Popen(self.command(script), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=log)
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

    def release(self):
        holder = getattr(self, "holder", None)
        if holder:
            holder.stdin.close()
            holder.wait()
            self.holder = None
