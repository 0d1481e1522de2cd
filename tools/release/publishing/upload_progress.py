"""How far the upload is, for whoever watches it: files and bytes of the
whole upload, as the publish's progress (standard error, under its
stage's number). On a terminal one line, drawn again as the upload goes;
otherwise (a log, a pipe) a line at least every REPORT_SECONDS, a stalled
upload included, and one when it ends. The destination tells it what is
done: rsync through its --info=progress2 output (rsync_said), a bucket a
file at a time (counted)."""

import os
import re
import sys
import threading
import time

REPORT_SECONDS = 10
TERMINAL_SECONDS = 0.25  # how often a terminal's line is drawn again, at most
RSYNC_OPTIONS = ("--info=progress2", "--outbuf=line")
# A --info=progress2 record: the bytes of this rsync so far, and once a
# file is done, how many files it has sent (xfr#<n>).
RSYNC_RECORD = re.compile(rb"^\s*([0-9][0-9,]*)\s+[0-9]+%.*?(?:\(xfr#([0-9]+),|$)")


def size_text(size):
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if size >= scale:
            return "%.1f %s" % (size / scale, unit)
    return "%d bytes" % size


class UploadProgress:
    def __init__(self, program, tree, paths):
        self.program, self.tree = program, tree
        self.files_total = len(paths)
        self.bytes_total = sum(os.path.getsize(os.path.join(tree, path)) for path in paths)
        self.files = self.bytes = 0  # of the steps done
        self.step_files = self.step_bytes = 0  # of the step under way, in all
        self.files_now = self.bytes_now = 0  # of the step under way, done so far
        self.pending = b""  # rsync's output since its last record
        self.terminal = sys.stderr.isatty()
        self.guard = threading.Lock()
        self.said_at = 0.0
        self.ended = threading.Event()
        self.beat = threading.Thread(target=self.heartbeat, daemon=True)
        self.beat.start()

    def line(self, done=False):
        files = min(self.files + self.files_now, self.files_total)
        size = min(self.bytes + self.bytes_now, self.bytes_total)
        return "%s upload: %d of %d files, %s of %s%s" % (
            self.program.step, files, self.files_total, size_text(size),
            size_text(self.bytes_total), ", done" if done else "")

    def say(self, done=False, now=False):
        """The line, when it is time for it (or `now`)."""
        with self.guard:
            moment = time.monotonic()
            if not (now or done or moment - self.said_at >= (
                    TERMINAL_SECONDS if self.terminal else REPORT_SECONDS)):
                return
            self.said_at = moment
            if self.terminal:
                # Drawn over the line it drew before, which it clears to its end.
                sys.stderr.write("%s%s: %s\033[K%s" % (
                    "\r" if self.program.open_line else "", self.program.COMMAND,
                    self.line(done), "\n" if done else ""))
                sys.stderr.flush()
                self.program.open_line = not done
            else:
                self.program.progress(self.line(done))
            if done:
                with open(self.program.log, "ab") as log:
                    log.write(b"%s\n" % self.line(done).encode())

    def heartbeat(self):
        while not self.ended.wait(1):
            self.say()

    def begin(self, paths):
        """The next step, of `paths`: what the one before put is in place."""
        self.next_step(paths)
        self.say(now=True)

    def next_step(self, paths):
        with self.guard:
            self.files += self.step_files
            self.bytes += self.step_bytes
            self.step_files = len(paths)
            self.step_bytes = sum(os.path.getsize(os.path.join(self.tree, path))
                                  for path in paths)
            self.files_now = self.bytes_now = 0
            self.pending = b""

    def rsync_said(self, output):
        """What rsync printed, with RSYNC_OPTIONS: its records, as they come."""
        with self.guard:
            records = re.split(rb"[\r\n]", self.pending + output)
            self.pending = records.pop()
            for record in records:
                found = RSYNC_RECORD.match(record)
                if found:
                    self.bytes_now = min(int(found.group(1).replace(b",", b"")),
                                         self.step_bytes)
                    if found.group(2):
                        self.files_now = min(int(found.group(2)), self.step_files)
        self.say()

    def counted(self, put):
        """`put(path)`, each file counted once it is done."""
        def counting(path):
            result = put(path)
            with self.guard:
                self.files_now += 1
                self.bytes_now += os.path.getsize(os.path.join(self.tree, path))
            self.say()
            return result
        return counting

    def done(self):
        """Every step put in place."""
        self.next_step(())

    def finish(self):
        """The last line (how far it got, if it did not end), and no other."""
        self.ended.set()
        self.beat.join()
        self.say(done=self.files >= self.files_total, now=True)
        self.program.end_open_line()
