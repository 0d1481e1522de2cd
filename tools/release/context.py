"""What the stages of a release share: the version and the release's time,
the settings, the signer, the builds, and the files made so far."""

import concurrent.futures
import os
import signal
import sys
import time

import dist_names
import tool
import work_folder

# Targets built and packed at once: each build is a few files, so two keep
# the processors busier than one build with more jobs.
AT_ONCE = 2


def side_by_side(work, items):
    """`work(item)` for each of `items`, AT_ONCE at a time; the results in
    the items' order. Where some fail, the first in that order stops the
    release, once all have ended (so no log is cut short). Stopped, what
    is queued is cancelled."""
    pool = concurrent.futures.ThreadPoolExecutor(AT_ONCE)
    try:
        futures = [pool.submit(work, item) for item in items]
        pool.shutdown(wait=True)
    except BaseException:
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    return [future.result() for future in futures]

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


# What may be given in the environment that only the program itself reads.
SECRETS = (b"QUORVANE_AUTHENTICODE_PASSWORD", b"QUORVANE_AUTHENTICODE_PIN",
           b"AWS_SECRET_ACCESS_KEY", b"AWS_SESSION_TOKEN", b"AWS_SECURITY_TOKEN",
           b"AWS_CONTAINER_AUTHORIZATION_TOKEN")


class Program:
    """What make release and make publish share: the settings, a temporary
    folder, the log, the environment every tool runs with (nothing of the
    user's locale or time zone), and their lines to the user."""

    COMMAND = None  # "make release", "make publish"
    # What to do after the program was stopped, said on the line that
    # says it stopped.
    AFTER_STOP = None

    def __init__(self, settings, work, log):
        self.settings = settings
        self.work = work  # a temporary folder, removed when the program ends
        self.tree = TREE
        self.log = log
        self.signer = None
        self.exit_status = 0  # a program that reports may end with another
        self.step = ""  # "[<n>/<stages>]" of the stage under way
        # A line a terminal shows unfinished (one drawn again as it goes),
        # ended before any other line.
        self.open_line = False
        # Not the secrets given in the environment: the program has read
        # them, and no tool it runs needs them there.
        self.environment = {key: value for key, value in os.environb.items()
                            if key not in (b"LANG", b"LANGUAGE", *SECRETS)}
        self.environment.update({b"LC_ALL": b"C.UTF-8", b"TZ": b"UTC"})

    def run(self, command, what, log=None, **kwargs):
        """An external tool, in the tree, with the program's environment."""
        kwargs.setdefault("cwd", self.tree)
        return tool.run(command, log or self.log, what, env=self.environment, **kwargs)

    def end_open_line(self):
        if self.open_line:
            sys.stderr.write("\n")
            self.open_line = False

    def say(self, line):
        """One line for the user, on standard output."""
        self.end_open_line()
        print("%s: %s" % (self.COMMAND, line), flush=True)

    def progress(self, line):
        """A stage begun or ended, for whoever watches: on standard error,
        as progress goes, so that standard output stays what the program
        made. Plain lines, which a log or a pipe keeps as they are."""
        self.end_open_line()
        print("%s: %s" % (self.COMMAND, line), file=sys.stderr, flush=True)

    def warn(self, line):
        self.end_open_line()
        print("%s: %s" % (self.COMMAND, line), file=sys.stderr, flush=True)

    def close(self):
        if self.signer:
            self.signer.close()


# The signals a user stops a program with: a closed terminal or a dropped
# ssh session, Ctrl-C, kill.
STOPPING = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)


def stop(number, _frame):
    """Ends the program at once (the cleanup of main's is not cut short
    by a second signal: a terminal's hang-up reaches the whole group, and a
    user may press Ctrl-C twice)."""
    for other in STOPPING:
        signal.signal(other, signal.SIG_IGN)
    raise SystemExit(128 + number)


def main(program, stages, work_prefix, umask=0o022):
    """Runs `stages`, (name, function) pairs, over the Program that
    `program(work)` makes: with a umask (unless None) and a private
    temporary folder of its own (work_folder.py), each stage said as it
    begins and ends, with its time, to the user and in the log. A refusal
    is one line, and status 1. Stopped by a signal, every tool under way
    ends, the folder goes and its agents stop, and the status is 128 + the
    signal's number."""
    if umask is not None:
        os.umask(umask)  # nothing of the user's own settings
    for number in STOPPING:
        signal.signal(number, stop)
    os.makedirs(os.path.join(TREE, "build"), exist_ok=True)
    work, made = None, None
    try:
        work = work_folder.make(work_prefix)
        made = program(work)
        # The program has read the secrets given in its environment: no
        # tool it starts, however it starts it, has them.
        for name in SECRETS:
            os.environb.pop(name, None)
        with open(made.log, "wb"):
            pass
        left = work_folder.remove_left_behind()
        if left:
            made.warn("removed %s, left by %s that %s stopped, and stopped %s agents"
                      % (", ".join(left), "a program" if len(left) == 1 else "programs",
                         "was" if len(left) == 1 else "were", "its" if len(left) == 1
                         else "their"))
        made.settings.check()
        for number, (name, run) in enumerate(stages, 1):
            made.step = "[%d/%d]" % (number, len(stages))
            step = "%s %s" % (made.step, name)
            made.progress(step)
            with open(made.log, "ab") as log:
                log.write(b"== %s\n" % step.encode())
            started = time.monotonic()
            try:
                run(made)
                done = ""
            except tool.NothingToDo as nothing:
                if nothing.lacks:
                    made.say("%s: %s" % (nothing.lacks, nothing.reason))
                done = ", nothing to do: " + nothing.reason
            ended = "%s: %.1f s%s" % (step, time.monotonic() - started, done)
            made.progress(ended)
            with open(made.log, "ab") as log:
                log.write(b"== %s\n" % ended.encode())
    except tool.Refused as refusal:
        made.warn(str(refusal))
        return 1
    except (SystemExit, tool.Stopped) as stopped:
        status = stopped.code if isinstance(stopped, SystemExit) else 128 + signal.SIGTERM
        if made and isinstance(status, int) and status - 128 in STOPPING:
            # On a line of its own: a terminal shows ^C where the cursor was.
            if sys.stderr.isatty():
                sys.stderr.write("\n")
            made.warn("stopped by %s: %s" % (signal.Signals(status - 128).name,
                                             made.AFTER_STOP))
        tool.stop_tools()
        return status
    finally:
        for number in STOPPING:
            signal.signal(number, signal.SIG_IGN)
        tool.stop_tools()
        if made:
            made.close()
        if work:
            work_folder.remove(work)
    return made.exit_status


class Release(Program):
    COMMAND = "make release"
    AFTER_STOP = "dist/ is as it was; run make release again"

    def __init__(self, settings, work):
        super().__init__(settings, work, os.path.join(TREE, "build", "release.log"))
        # The release writes into a dist/ of its own, which takes the place
        # of dist/ when the last stage is done (release.py).
        self.dist = os.path.join(TREE, "build", "dist-in-progress")
        self.final_dist = os.path.join(TREE, "dist")
        self.version = None  # bytes: the banner takes any text
        self.time = None  # seconds since 1970
        self.commit = None  # the commit released, when it is known
        self.changelogs = None  # the folder of the packages' changelogs
        self.changelog_date = None  # the date of the version's entry
        self.maintainer = None  # the packages' maintainer
        self.linux_package_version = None  # as the .deb and .rpm spell it; "" if none
        self.builds = []
        self.artifacts = []
        self.image = None  # the container image made (stages/image.py's Image)

    @property
    def version_text(self):
        """The version as text (JSON, file contents): a byte that is not
        UTF-8 shows as U+FFFD."""
        return self.version.decode("utf-8", "replace")

    @property
    def version_in_file_name(self):
        """The version as file names carry it: each byte other than letters,
        digits and . _ + - becomes "_" (as cmake/AgentVersion.cmake has it)."""
        return dist_names.file_name_version(self.version)

    def set_version(self, version, time):
        self.version, self.time = version, time
        self.environment[b"QUORVANE_RELEASE_VERSION"] = version
        self.environment[b"SOURCE_DATE_EPOCH"] = str(time).encode()

    def add(self, path, kind, row=None):
        self.artifacts.append(Artifact(path, kind, row))

    def of_kind(self, *kinds):
        return [artifact for artifact in self.artifacts if artifact.kind in kinds]
