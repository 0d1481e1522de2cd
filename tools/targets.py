"""The table of targets, targets.txt at the top of the tree, as the Python
tools and tests read it: one Target a row, an attribute a column (None
where the row has "-"). The columns are described in the table itself."""

import os

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "targets.txt")
COLUMNS = ("preset", "system", "processor", "toolchain", "triplet", "name", "uname", "deb",
           "rpm", "oci", "emulator", "pie", "elf", "packages")


class Target:
    def __init__(self, fields):
        if len(fields) != len(COLUMNS):
            raise ValueError("targets.txt: the row of %s has %d columns, not %d"
                             % (fields[0], len(fields), len(COLUMNS)))
        for column, value in zip(COLUMNS, fields):
            setattr(self, column, None if value == "-" else value)

    @property
    def is_windows(self):
        return self.system == "windows"

    @property
    def executable(self):
        """The agent's file name on this target."""
        return "quorvane-agent.exe" if self.is_windows else "quorvane-agent"

    @property
    def elf_header(self):
        """(e_machine, 32 or 64, "little" or "big") of its executables."""
        machine, bits, order = self.elf.split(",")
        return int(machine), int(bits), order

    def __repr__(self):
        return "Target(%s)" % self.preset


def targets():
    """Every row, in the table's order."""
    with open(TABLE, encoding="utf-8") as table:
        return [Target(line.split()) for line in table if line[:1].isalpha()]


def target(preset):
    return next(row for row in targets() if row.preset == preset)


def by_name(name):
    """The row whose file-name architecture is `name` (linux-arm64, ...)."""
    return next(row for row in targets() if row.name == name)


def linux_targets():
    return [row for row in targets() if row.system == "linux"]


def windows_target():
    return next(row for row in targets() if row.is_windows)
