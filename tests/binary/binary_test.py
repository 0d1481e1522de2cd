"""What the built executables are: the Windows PE header, imports and
resources; the Linux ELF file's linking and hardening."""

import os
import re
import subprocess
import unittest

from agent_testing import CONFIG, agents, default_agent, this_target, windows_path

class PortableExecutable(unittest.TestCase):
    """The Windows executable's header and imports."""

    needs = {"windows"}

    @classmethod
    def setUpClass(cls):
        cls.dump = subprocess.run([CONFIG["objdump"], "-p", default_agent().path],
                                  capture_output=True, text=True, check=True).stdout

    def field(self, name):
        match = re.search(r"^%s\s+(\S+)" % re.escape(name), self.dump, re.MULTILINE)
        self.assertIsNotNone(match, name)
        return match.group(1)

    def test_header(self):
        expected = {
            "Magic": "020b",  # PE32+
            "MajorOSystemVersion": "6",
            "MinorOSystemVersion": "1",
            "MajorSubsystemVersion": "6",
            "MinorSubsystemVersion": "1",
            "Subsystem": "00000003",  # console
        }
        for name, value in expected.items():
            with self.subTest(field=name):
                self.assertEqual(self.field(name), value)
        self.assertIn("file format pei-x86-64", self.dump)
        for flag in ("HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"):
            with self.subTest(flag=flag):
                self.assertRegex(self.dump, r"DllCharacteristics[\s\S]*?\b%s\b" % flag)

    def test_imports_only_what_every_windows_has(self):
        imported = set(re.findall(r"DLL Name: (\S+)", self.dump))
        self.assertEqual({name.lower() for name in imported}, {"kernel32.dll", "msvcrt.dll"})

    def imported_functions(self):
        """(DLL, function) for each import in the dump, the DLL in lower case."""
        functions = set()
        for block in re.findall(r"DLL Name: (\S+)\n.*?Member-Name.*?\n(.*?)(?:\n\s*\n|\Z)",
                                self.dump, re.DOTALL):
            dll, rows = block
            for row in rows.splitlines():
                fields = row.split()
                if len(fields) >= 3:  # vma, hint, name
                    functions.add((dll.lower(), fields[2]))
        return functions

    @staticmethod
    def allowed_functions():
        """The checked-in list of what Windows 7 SP1 x64 has."""
        allowed, dll = set(), None
        path = os.path.join(CONFIG["source_dir"], "tests", "binary", "windows7_imports.txt")
        with open(path, encoding="utf-8") as listing:
            for line in listing:
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                if line.startswith("["):
                    dll = line.strip("[]").lower()
                else:
                    allowed.add((dll, line))
        return allowed

    def test_every_import_is_on_the_windows_7_list(self):
        imported = self.imported_functions()
        self.assertTrue(any(name == "WriteConsoleW" for _, name in imported), self.dump)
        unlisted = sorted("%s!%s" % pair for pair in imported - self.allowed_functions())
        self.assertEqual(unlisted, [], "imports not on tests/binary/windows7_imports.txt, "
                         "which Windows 7 SP1 may not have")


class VersionResource(unittest.TestCase):
    """What Windows reads from the executable's resources (GetFileVersionInfoW,
    VerQueryValueW), for each version the agents were built with."""

    needs = {"windows"}

    NUMBERS = {"quoted": "2.0.0.0", "numbered": "1.4.0.7"}  # others have no leading X.Y
    STRINGS = ("ProductName", "FileDescription", "OriginalFilename", "ProductVersion",
               "FileVersion")

    def read(self, agent):
        result = subprocess.run([*CONFIG["emulator"], CONFIG["version_info_reader"],
                                 windows_path(agent.path)], capture_output=True, check=False,
                                timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        fields = dict(line.split("=", 1) for line in result.stdout.decode().splitlines())
        texts = {name: bytes.fromhex(fields[name]).decode("utf-16-be")
                 for name in self.STRINGS if name in fields}
        return fields, texts

    def test_strings_and_numbers(self):
        for agent in agents():
            with self.subTest(agent=agent.name):
                fields, texts = self.read(agent)
                version = agent.characters
                self.assertEqual(texts["ProductName"], "Quorvane Agent")
                self.assertEqual(texts["OriginalFilename"], "quorvane-agent.exe")
                self.assertTrue(texts["FileDescription"])
                self.assertEqual(texts["ProductVersion"], version)
                self.assertEqual(texts["FileVersion"], version)
                if agent.name in self.NUMBERS or agent.version in (b"dev", b""):
                    numbers = self.NUMBERS.get(agent.name, "0.0.0.0")
                    self.assertEqual(fields["FILEVERSION"], numbers)
                    self.assertEqual(fields["PRODUCTVERSION"], numbers)

    def test_manifest(self):
        fields, _ = self.read(default_agent())
        manifest = bytes.fromhex(fields["manifest"]).decode("utf-8")
        self.assertRegex(manifest, r'requestedExecutionLevel\s+level="asInvoker"')
        for system, guid in [("7", "35138b9a-5d96-4fbd-8e2d-a2440225f93a"),
                             ("8", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38"),
                             ("8.1", "1f676c76-80e1-4239-95bb-83d0f6d0da78"),
                             ("10 and 11", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a")]:
            with self.subTest(windows=system):
                self.assertIn('<supportedOS Id="{%s}"/>' % guid, manifest)


class LinuxExecutable(unittest.TestCase):
    """The shipped Linux agent: static, for the target's machine, hardened;
    static-PIE where the target's row of targets.txt says the C library can."""

    needs = {"linux", "static"}

    def readelf(self, *options):
        return subprocess.run(["readelf", "--wide", *options, default_agent().path],
                              capture_output=True, text=True, check=True).stdout

    def test_machine_class_and_byte_order(self):
        with open(default_agent().path, "rb") as executable:
            header = executable.read(64)
        machine, bits, order = this_target().elf_header
        self.assertEqual(header[:4], b"\x7fELF")
        self.assertEqual(header[4], {32: 1, 64: 2}[bits], "ELF class")
        self.assertEqual(header[5], {"little": 1, "big": 2}[order], "byte order")
        self.assertEqual(int.from_bytes(header[18:20], order), machine, "e_machine")

    def test_static_for_the_target(self):
        header = self.readelf("--file-header")
        dynamic = self.readelf("--dynamic")
        self.assertNotIn("(NEEDED)", dynamic)
        self.assertNotIn("INTERP", self.readelf("--segments"))
        if this_target().pie == "yes":
            self.assertIn("DYN (Position-Independent Executable file)", header)
            self.assertRegex(dynamic, r"FLAGS_1\).*\bPIE\b")
            self.assertRegex(dynamic, r"\(FLAGS\).*\bBIND_NOW\b")  # full RELRO
            self.assertRegex(dynamic, r"FLAGS_1\).*\bNOW\b")
        else:
            # Nothing is bound at run time: no dynamic section at all.
            self.assertIn("EXEC (Executable file)", header)
            self.assertIn("There is no dynamic section in this file.", dynamic)

    def test_hardening(self):
        segments = self.readelf("--segments")
        self.assertIn("GNU_RELRO", segments)
        stack = re.search(r"GNU_STACK(?:\s+\S+){5}\s+(\S+)", segments)
        self.assertEqual(stack.group(1), "RW", "the stack must not be executable")
