"""The source archive, dist/quorvane-agent-<version>.tar.gz: the commit
released, as git archive gives it, in quorvane-agent-<version>/, with
release.json beside the files, which says the version, the commit and its
time, so that make release in the unpacked folder, with no git, releases
the same. The same for anyone: git's settings that change an archive are
pinned, and gzip writes no name or time."""

import json
import os

import dist_names
from source_tree import RELEASE_JSON, git, is_checkout
from tool import NothingToDo


def run(release):
    lacks = "no source archive"
    if not is_checkout(release.tree):
        raise NothingToDo("the tree is not a git checkout", lacks)
    if git(release.tree, "status", "--porcelain"):
        raise NothingToDo("the work tree has uncommitted changes", lacks)
    try:
        version = release.version.decode("utf-8")
    except UnicodeDecodeError:
        raise NothingToDo("the version is not UTF-8 text", lacks) from None
    folder = os.path.join(release.work, "source")
    os.makedirs(folder)
    said = os.path.join(folder, RELEASE_JSON)
    with open(said, "w", encoding="utf-8") as written:
        json.dump({"version": version, "commit": release.commit, "time": release.time}, written,
                  ensure_ascii=False, indent=2, sort_keys=True)
        written.write("\n")
    os.chmod(said, 0o644)
    name = dist_names.source_folder(release.version_in_file_name)
    tar = release.run(["git", "-c", "tar.umask=0022", "-c", "core.autocrlf=false",
                       "-c", "core.eol=lf", "archive", "--format=tar", "--prefix=%s/" % name,
                       "--add-file=" + said, release.commit], "git archive", capture=True)
    archive = os.path.join(release.dist, name + ".tar.gz")
    with open(archive, "wb") as written:
        written.write(release.run(["gzip", "-9n"], "compressing the source archive", stdin=tar,
                                  capture=True))
    release.add(archive, "source")
