"""The source archive, dist/quorvane-agent-<version>.tar.gz: the commit
released, as git archive gives it, in quorvane-agent-<version>/, with
release.json beside the files, which says the version, the commit and its
time, so that make release in the unpacked folder, with no git, releases
the same. The same for anyone: git's settings that change an archive are
pinned, and gzip writes no name or time."""

import json
import os

from source_tree import RELEASE_JSON, git, is_checkout


def run(release):
    if not is_checkout(release.tree):
        release.say("no source archive: the tree is not a git checkout")
        return
    if git(release.tree, "status", "--porcelain"):
        release.say("no source archive: the work tree has uncommitted changes")
        return
    try:
        version = release.version.decode("utf-8")
    except UnicodeDecodeError:
        release.say("no source archive: the version is not UTF-8 text")
        return
    folder = os.path.join(release.work, "source")
    os.makedirs(folder)
    said = os.path.join(folder, RELEASE_JSON)
    with open(said, "w", encoding="utf-8") as written:
        json.dump({"version": version, "commit": release.commit, "time": release.time}, written,
                  ensure_ascii=False, indent=2, sort_keys=True)
        written.write("\n")
    os.chmod(said, 0o644)
    name = "quorvane-agent-%s" % release.version_in_file_name
    tar = release.run(["git", "-c", "tar.umask=0022", "-c", "core.autocrlf=false",
                       "-c", "core.eol=lf", "archive", "--format=tar", "--prefix=%s/" % name,
                       "--add-file=" + said, release.commit], "git archive", capture=True)
    archive = os.path.join(release.dist, name + ".tar.gz")
    with open(archive, "wb") as written:
        written.write(release.run(["gzip", "-9n"], "compressing the source archive", stdin=tar,
                                  capture=True))
    release.add(archive, "source")
