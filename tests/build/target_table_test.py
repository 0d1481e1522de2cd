"""The table of targets, targets.txt, against what is derived from it or
written about it by hand."""

import os
import re
import subprocess
import unittest

import targets
from agent_testing import CONFIG


class TargetTable(unittest.TestCase):
    needs = {"linux", "host", "shipped"}

    def test_presets_are_what_the_table_says(self):
        # make rewrites cmake/TargetPresets.json when the table changes; this
        # catches a table edited and committed without it.
        result = subprocess.run(["cmake", "-DCHECK=1", "-P",
                                 os.path.join(CONFIG["source_dir"], "cmake",
                                              "WriteTargetPresets.cmake")],
                                capture_output=True, text=True, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_row_is_whole(self):
        names = [row.name for row in targets.targets()]
        self.assertEqual(len(set(names)), len(names), "two targets share a file name")
        for row in targets.targets():
            with self.subTest(target=row.preset):
                self.assertIn(row.system, ("linux", "windows"))
                if row.toolchain:
                    self.assertTrue(os.path.isfile(os.path.join(
                        CONFIG["source_dir"], "cmake", row.toolchain)), row.toolchain)
                if row.system == "linux":
                    self.assertIn(row.pie, ("yes", "no"))
                    for column in ("uname", "deb", "rpm", "elf"):
                        self.assertIsNotNone(getattr(row, column), column)
                    self.assertEqual(len(row.elf_header), 3)

    def test_readme_names_each_download_and_its_uname(self):
        with open(os.path.join(CONFIG["source_dir"], "README.md"), encoding="utf-8") as readme:
            text = readme.read()
        for row in targets.linux_targets():
            with self.subTest(target=row.name):
                self.assertRegex(text, r"\n\|[^\n]*`%s`[^\n]*`%s`" % (re.escape(row.name),
                                                                      re.escape(row.uname)))
