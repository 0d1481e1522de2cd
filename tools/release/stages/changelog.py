"""What changed: the version's section of CHANGELOG.md, as the release
notes beside the files, and every released section up to it as the
changelog the .deb and the .rpm carry, each in its format.

CHANGELOG.md is in the "Keep a Changelog" form: "## [<version>] - <date>"
a section, newest first, "### Added" and the like above "- " items, and
"## [Unreleased]" on top for what is not released yet. A release needs a
section of its own that lists something; a version given outright (make
release VERSION=<text>) may have none, and is then said to be no release.
"""

import datetime
import os
import re
import textwrap

import dist_names
import package_versions
from tool import Refused

NAME = "CHANGELOG.md"
UNRELEASED = "Unreleased"
HEADER = re.compile(r"## \[(?P<version>[^\]]*)\](?:\s+-\s+(?P<date>\S+))?\s*")
WIDTH = 79  # lintian wants changelog lines of at most 80 columns


class Section:
    def __init__(self, version, date, line):
        self.version, self.date, self.line = version, date, line
        self.lines = []  # the section's own text, below its header
        self.items = []  # (heading, item text)

    @property
    def notes(self):
        text = [self.line, *self.lines]
        text = [line for line in text if not re.match(r"\[[^\]]+\]:\s", line)]
        return "\n".join(text).strip("\n") + "\n"


def parse(text):
    """The sections of a changelog, in its order; the items of each."""
    sections, heading, item = [], "", None
    for line in text.splitlines():
        match = HEADER.fullmatch(line)
        if match:
            sections.append(Section(match["version"], match["date"], line))
            heading, item = "", None
            continue
        if not sections:
            continue
        section = sections[-1]
        section.lines.append(line)
        if line.startswith("### "):
            heading, item = line[4:].strip(), None
        elif re.match(r"[-*] \S", line):
            section.items.append([heading, line[2:].strip()])
            item = section.items[-1]
        elif item is not None and line[:1].isspace() and line.strip():
            item[1] += " " + line.strip()
        else:
            item = None
    return sections


def released_date(section):
    try:
        return datetime.date.fromisoformat(section.date or "")
    except ValueError:
        raise Refused("%s: the section for %s has no date of the form YYYY-MM-DD: %s"
                      % (NAME, section.version, section.line)) from None


def wrapped(first, rest, text):
    return textwrap.wrap(text, WIDTH, initial_indent=first, subsequent_indent=rest,
                         break_long_words=False, break_on_hyphens=False)


def item_text(heading, text):
    return "%s: %s" % (heading, text) if heading else text


def debian(entries, maintainer):
    """Debian's changelog: (package version, date, items) each."""
    out = []
    for version, date, items in entries:
        out.append("quorvane-agent (%s) stable; urgency=medium\n\n" % version)
        for heading, text in items:
            out.extend(line + "\n" for line in wrapped("  * ", "    ", item_text(heading, text)))
        out.append("\n -- %s  %s\n\n" % (maintainer, date.strftime("%a, %d %b %Y 00:00:00 +0000")))
    return "".join(out).rstrip("\n") + "\n"


def rpm(entries, maintainer):
    """An RPM %changelog (rpmbuild reads % as a macro: it is doubled)."""
    out = []
    for version, date, items in entries:
        out.append("* %s %s - %s-1\n" % (date.strftime("%a %b %d %Y"), maintainer, version))
        for heading, text in items:
            out.extend(line + "\n" for line in wrapped("- ", "  ", item_text(heading, text)))
        out.append("\n")
    return "".join(out).rstrip("\n").replace("%", "%%") + "\n"


def run(release):
    path = os.path.join(release.tree, NAME)
    try:
        with open(path, encoding="utf-8") as text:
            sections = parse(text.read())
    except (OSError, UnicodeDecodeError) as failure:
        raise Refused("cannot read %s: %s" % (NAME, failure)) from None
    released = [section for section in sections if section.version != UNRELEASED]
    mine = next((index for index, section in enumerate(released)
                 if section.version.encode() == release.version), None)
    dates = [released_date(section) for section in released]
    if any(newer < older for newer, older in zip(dates, dates[1:])):
        raise Refused("%s: the sections are not newest first" % NAME)

    if mine is not None and not released[mine].items:
        raise Refused("%s: the section for %s lists nothing" % (NAME, release.version_text))
    if mine is None and release.settings.version is None:
        raise Refused("%s has no section for %s; add one (## [%s] - YYYY-MM-DD), or give the "
                      "version: make release VERSION=<text>"
                      % (NAME, release.version_text, release.version_text))

    history = released[mine:] if mine is not None else released
    entries = [(section.version.encode(), released_date(section), section.items)
               for section in history if section.items]
    if mine is None:
        release.say("no section for %s in %s: a build that is no release"
                    % (release.version_text, NAME))
        unreleased = next((s.items for s in sections if s.version == UNRELEASED), [])
        today = datetime.datetime.fromtimestamp(release.time, datetime.timezone.utc).date()
        entries.insert(0, (release.version, max([today, *dates[:1]]),
                           unreleased or [("", "A build that is no release.")]))
    else:
        notes = os.path.join(release.dist, dist_names.release_notes(release.version_in_file_name))
        with open(notes, "w", encoding="utf-8") as written:
            written.write(released[mine].notes)
        release.add(notes, "notes")

    maintainer, versions = package_versions.spellings([version for version, _, _ in entries],
                                                      release.work, release.log)
    release.maintainer, release.linux_package_version = maintainer, versions[release.version]
    release.changelog_date = entries[0][1]
    packaged = [(versions[version], date, items) for version, date, items in entries
                if versions[version]]
    folder = os.path.join(release.tree, "build", "changelog")
    os.makedirs(folder, exist_ok=True)
    for name, render in (("debian", debian), ("rpm", rpm)):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as written:
            written.write(render(packaged, maintainer) if packaged else "")
    release.changelogs = folder
