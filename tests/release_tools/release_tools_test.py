"""The release programs' own parts that need no release: how they read
changelogs, key listings, checksums files and repository indexes, and what
they make of versions and paths, and which of their folders they remove;
what the release tests hold this machine's package managers to. Seconds,
in the native build, so that a change to the release code is checked
before the release tests' minutes."""

import datetime
import gzip
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from agent_testing import CONFIG

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "tools", "release"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "release"))  # the release tests' helpers
# pylint: disable=wrong-import-position (make release's own modules)
import checksums  # noqa: E402
import dist_names  # noqa: E402
import openpgp  # noqa: E402
import package_versions  # noqa: E402
import repository_index  # noqa: E402
import image_tags  # noqa: E402
from publishing import bucket, image_signatures, rollout, served, upload  # noqa: E402
from publishing.destination import Folder  # noqa: E402
from stages import changelog  # noqa: E402
import repository_reader  # noqa: E402
import signatures  # noqa: E402
import targets  # noqa: E402
import work_folder  # noqa: E402
import releasing  # noqa: E402
from releasing import gnupg_home, gpg, package_version  # noqa: E402
from machine_state import machine_state  # noqa: E402
from settings import PublishSettings  # noqa: E402
from tool import Refused  # noqa: E402

NEEDS = {"linux", "host", "shipped"}


class Changelogs(unittest.TestCase):
    needs = NEEDS

    TEXT = """# Changelog

## [Unreleased]

- Not yet.

## [1.2.4] - 2026-03-02

### Fixed
- A line that goes on
  on the next one.
* A starred item.

## [1.2.4-rc.1] - 2026-03-01

### Added
- 100% of the banner.

[1.2.4]: https://example.invalid/compare
"""

    def test_sections_and_their_items(self):
        sections = changelog.parse(self.TEXT)
        self.assertEqual([(s.version, s.date) for s in sections],
                         [("Unreleased", None), ("1.2.4", "2026-03-02"),
                          ("1.2.4-rc.1", "2026-03-01")])
        self.assertEqual(sections[1].items, [["Fixed", "A line that goes on on the next one."],
                                             ["Fixed", "A starred item."]])
        # Link definitions are no part of the notes.
        self.assertNotIn("example.invalid", sections[2].notes)
        self.assertTrue(sections[2].notes.startswith("## [1.2.4-rc.1] - 2026-03-01\n"))

    def test_dates(self):
        sections = changelog.parse("## [1.0] - 2026-02-30\n- x\n## [0.9]\n- y\n")
        for section in sections:
            with self.subTest(section=section.line), self.assertRaises(Refused) as refused:
                changelog.released_date(section)
            self.assertIn("no date of the form YYYY-MM-DD", str(refused.exception))

    def test_both_package_formats_read_back(self):
        """Debian's form as dpkg-parsechangelog reads it; RPM's with every %
        doubled, as rpmbuild takes it."""
        entries = [("1.2.4", datetime.date(2026, 3, 2), [["Fixed", "x " * 60]]),
                   ("1.2.4~rc.1", datetime.date(2026, 3, 1), [["Added", "100% of it"]])]
        maintainer = "Release Test <release@example.invalid>"
        debian = changelog.debian(entries, maintainer)
        self.assertTrue(all(len(line) <= 80 for line in debian.splitlines()), debian)
        with tempfile.NamedTemporaryFile("w", suffix=".changelog") as written:
            written.write(debian)
            written.flush()
            parsed = subprocess.run(["dpkg-parsechangelog", "-l", written.name, "--all",
                                     "--format", "rfc822"], capture_output=True, text=True,
                                    check=False)
        self.assertEqual(parsed.returncode, 0, parsed.stderr)
        self.assertEqual([line.split()[1] for line in parsed.stdout.splitlines()
                          if line.startswith("Version:")], ["1.2.4", "1.2.4~rc.1"])
        self.assertEqual(parsed.stderr, "")
        rpm = changelog.rpm(entries, maintainer)
        self.assertIn("100%% of it", rpm)
        self.assertTrue(rpm.startswith("* Mon Mar 02 2026 %s - 1.2.4-1\n" % maintainer), rpm)


class KeyListings(unittest.TestCase):
    """gpg --with-colons, as gpg 2.2 writes it for a key with a signing
    subkey and an encryption one."""

    needs = NEEDS

    LISTING = b"""sec:u:255:22:AAAAAAAAAAAAAAAA:1700000000:1900000000::u:::cC:::+:::23::0:
fpr:::::::::AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA:
grp:::::::::0000000000000000000000000000000000000000:
uid:u::::1700000000::HASH::Release Test \\x3a Keys <r@example.invalid>::::::::::0:
uid:u::::1700000000::HASH::Second <s@example.invalid>::::::::::0:
ssb:u:255:22:BBBBBBBBBBBBBBBB:1750000000:1800000000:::::s:::+:::23:
fpr:::::::::BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB:
ssb:u:255:18:CCCCCCCCCCCCCCCC:1760000000::::::e:::+:::23:
fpr:::::::::CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC:
pub:u:255:22:DDDDDDDDDDDDDDDD:1600000000:::u:::scSC:::::23::0:
fpr:::::::::DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD:
"""

    def test_keys_subkeys_and_their_times(self):
        first, second = openpgp.keys(self.LISTING)
        self.assertEqual((first.fingerprint, first.user_id),
                         ("A" * 40, "Release Test : Keys <r@example.invalid>"))
        self.assertEqual(first.subkey_fingerprints, ["B" * 40, "C" * 40])
        self.assertFalse(first.can_sign)  # the primary certifies; its subkey signs
        self.assertEqual(first.signs_from, 1750000000)  # the signing subkey's
        self.assertEqual(first.signs_until, 1800000000)  # the earlier of key and subkey
        self.assertEqual((second.fingerprint, second.user_id, second.can_sign),
                         ("D" * 40, "", True))
        self.assertEqual((second.signs_from, second.signs_until), (1600000000, None))
        self.assertEqual(second.name, "D" * 40)

    def test_status_lines(self):
        said = b"gpg: not a status line\n[GNUPG:] VALIDSIG AAAA 2026\n[GNUPG:] BADSIG BBBB\n"
        self.assertEqual(openpgp.status(said), [["VALIDSIG", "AAAA", "2026"], ["BADSIG", "BBBB"]])

    def test_revoked_and_expired_keys_are_not_good(self):
        """gpgv says VALIDSIG for a signature whose key is revoked or
        expired, and exits 0: only GOODSIG counts."""
        valid = ["VALIDSIG", "F" * 40, "2026-12-17"]
        for said, good, why in (
                ([["GOODSIG", "AAAA", "A", "<a@x>"], valid], True, None),
                ([["REVKEYSIG", "AAAA", "A", "<a@x>"], valid], False,
                 "signed by a revoked key, AAAA (A <a@x>)"),
                ([["EXPKEYSIG", "AAAA", "A"], valid], False, "signed by an expired key, AAAA (A)"),
                # While keys change: one good signature is enough, one bad too many.
                ([["REVKEYSIG", "AAAA", "A"], valid, ["GOODSIG", "BBBB", "B"], valid], True, None),
                ([["GOODSIG", "AAAA", "A"], ["BADSIG", "BBBB", "B"]], False,
                 "a signature by BBBB (B) does not match it"),
                ([["ERRSIG", "CCCC"], ["NO_PUBKEY", "CCCC"]], False, None),
                ([], False, None)):
            with self.subTest(said=said):
                verdict = openpgp.Verdict.of_status(said)
                self.assertEqual((verdict.good, verdict.why), (good, why))


class RevokedAndExpiredKeys(unittest.TestCase):
    """Real signatures, made while their keys were good, checked as
    verify-release, make publish and the repository reader check them once
    the keyring says a key is revoked or has expired: not good, and said
    why. A key good but for a revoked signing subkey is taken as gpg takes
    it: what that subkey signed is not good, what the other signs is."""

    needs = NEEDS

    SPEC = """Name: probe
Version: 1
Release: 1
Summary: A package to sign
License: none
BuildArch: noarch
%description
A package to sign.
%files
"""

    @staticmethod
    def fingerprints(home):
        listed = gpg(home, "--with-colons", "--list-secret-keys")
        return [line.split(":")[9] for line in listed.decode().splitlines()
                if line.startswith("fpr:")]

    def rpm(self, work, home, signer):
        """A package signed by `signer` in `home`."""
        top = os.path.join(work, "rpm-" + signer[-8:])
        os.makedirs(top)
        spec = os.path.join(top, "probe.spec")
        with open(spec, "w", encoding="ascii") as written:
            written.write(self.SPEC)
        subprocess.run(["rpmbuild", "--quiet", "-bb", "--define", "_topdir " + top, spec],
                       check=True, capture_output=True)
        rpm = os.path.join(top, "RPMS", "noarch", "probe-1-1.noarch.rpm")
        subprocess.run(["rpmsign", "--addsign", "--define", "__gpg " + shutil.which("gpg"),
                        "--define", "_gpg_name " + signer,
                        "--define", "_gpg_path " + home, rpm], check=True, capture_output=True,
                       stdin=subprocess.DEVNULL)
        return rpm

    def test_signatures_by_keys_no_longer_good(self):
        with gnupg_home() as home, tempfile.TemporaryDirectory() as work:
            text = os.path.join(work, "text")
            with open(text, "w", encoding="ascii") as written:
                written.write("signed\n")
            gpg(home, "--passphrase", "", "--quick-generate-key", "Good <g@x.invalid>", "ed25519",
                "sign", "never")
            gpg(home, "--passphrase", "", "--quick-generate-key", "Revoked <r@x.invalid>",
                "ed25519", "sign", "never")
            gpg(home, "--faked-system-time", "20200101T000000!", "--passphrase", "",
                "--quick-generate-key", "Expired <e@x.invalid>", "ed25519", "sign", "1y")
            gpg(home, "--passphrase", "", "--quick-generate-key", "Subkeys <s@x.invalid>",
                "ed25519", "cert", "never")
            good, revoked, expired, primary = self.fingerprints(home)
            for _ in range(2):
                gpg(home, "--passphrase", "", "--quick-add-key", primary, "ed25519", "sign",
                    "never")
            revoked_subkey, good_subkey = self.fingerprints(home)[-2:]

            def sign(name, key, *when):
                gpg(home, *when, "--local-user", key + "!", "--output",
                    os.path.join(work, name), "--detach-sign", text)
                return os.path.join(work, name)

            signed = {"good": sign("good.sig", good), "revoked": sign("revoked.sig", revoked),
                      "expired": sign("expired.sig", expired, "--faked-system-time",
                                      "20200601T000000!"),
                      "revoked subkey": sign("subkey.sig", revoked_subkey),
                      "good subkey": sign("other-subkey.sig", good_subkey)}
            rpms = {"good": self.rpm(work, home, good), "revoked": self.rpm(work, home, revoked)}
            # Then the key, and the subkey, are revoked.
            with open(os.path.join(home, "openpgp-revocs.d", revoked + ".rev"), "rb") as made:
                certificate = made.read().replace(b"\n:-----", b"\n-----")
            gpg(home, "--import", input=certificate)
            gpg(home, "--command-fd", "0", "--edit-key", primary,
                input=b"key 1\nrevkey\ny\n0\n\ny\nsave\n")
            keyring = os.path.join(work, "keyring.gpg")
            with open(keyring, "wb") as written:
                written.write(gpg(home, "--export"))

            for case, good_now, why in (
                    ("good", True, None),
                    ("revoked", False, r"^signed by a revoked key, [0-9A-F]{16} \(Revoked <"),
                    ("expired", False, r"^signed by an expired key, [0-9A-F]{16} \(Expired <"),
                    ("revoked subkey", False,
                     r"^signed by a revoked key, %s " % revoked_subkey[-16:]),
                    ("good subkey", True, None)):
                with self.subTest(signed_by=case):
                    verdict = openpgp.signed_by(keyring, signed[case], text)
                    self.assertEqual(verdict.good, good_now, verdict.why)
                    if why:
                        self.assertRegex(verdict.why, why)
            # rpm itself takes a revoked key's signature as good. (rpm 4.18
            # imports no key that carries a revoked subkey: not that one.)
            rpm_keyring = os.path.join(work, "rpm-keyring.gpg")
            with open(rpm_keyring, "wb") as written:
                written.write(gpg(home, "--export", good, revoked))
            for case, good_now in (("good", True), ("revoked", False)):
                with self.subTest(rpm_signed_by=case):
                    verdict = signatures.rpm_signed_by(rpms[case], rpm_keyring)
                    self.assertEqual(verdict.good, good_now, verdict.why)
                    if not good_now:
                        self.assertRegex(verdict.why, r"^signed by a revoked key, %s$"
                                         % revoked[-16:])


class ChecksumsFiles(unittest.TestCase):
    needs = NEEDS

    def test_written_and_read_back(self):
        with tempfile.TemporaryDirectory() as folder:
            names = ["a b.txt", "apt/dists/stable/Release", "quorvane-agent-1.2.4-rc.1.cdx.json"]
            for name in names:
                os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
                with open(os.path.join(folder, name), "w", encoding="ascii") as written:
                    written.write(name)
            self.assertEqual(checksums.files_under(folder), sorted(names))
            sums = os.path.join(folder, "SHA256SUMS")
            checksums.write(folder, names, sums)
            with open(sums, "a", encoding="ascii") as more:
                more.write("not a line of checksums\n%s *binary-mode\n" % ("0" * 64))
            listed = checksums.read(sums)
            checked = subprocess.run(["sha256sum", "--check", "--quiet", "--ignore-missing",
                                      sums], cwd=folder, capture_output=True, check=False)
        self.assertEqual(sorted(listed), sorted([*names, "binary-mode"]))
        self.assertIn(b"improperly formatted", checked.stderr)  # the line left out
        self.assertEqual(dist_names.version_of(listed), "1.2.4-rc.1")
        self.assertIsNone(dist_names.version_of({}))
        self.assertIsNone(dist_names.version_of({"quorvane-agent-1.cdx.json": "",
                                                 "quorvane-agent-2.cdx.json": ""}))


class Indexes(unittest.TestCase):
    needs = NEEDS

    def test_deb822_stanzas_and_fields(self):
        text = ("Package: quorvane-agent\nVersion: 1.2.4~rc.1\nDescription: one\n"
                " continued: not a field\n\n\n \nPackage: quorvane-archive-keyring\n"
                "Filename: pool/main/q/quorvane-archive-keyring/x_all.deb\n")
        first, second = repository_index.stanzas(text)
        # A value of several lines is whole: its continuation is no field.
        self.assertEqual(dict(repository_index.fields(first)),
                         {"Package": "quorvane-agent", "Version": "1.2.4~rc.1",
                          "Description": "one\n continued: not a field"})
        self.assertEqual(repository_index.phase(first, 10),
                         "Package: quorvane-agent\nVersion: 1.2.4~rc.1\n"
                         "Phased-Update-Percentage: 10\nDescription: one\n"
                         " continued: not a field\n")
        self.assertEqual(repository_index.without_phase(repository_index.phase(first, 10)),
                         first)
        self.assertEqual(repository_index.fields(second)["Filename"],
                         "pool/main/q/quorvane-archive-keyring/x_all.deb")

    def test_upload_phase_of_each_path(self):
        """Packages first, then what indexes name by hash, the indexes, the
        detached signatures and last what clients read first."""
        for path, phase in (("apt/pool/main/q/quorvane-agent/x.deb", 1),
                            ("releases/1.2.4/SHA256SUMS", 1),
                            ("quorvane-archive-keyring.gpg", 1),
                            ("yum/stable/packages/x.rpm", 1),
                            ("apt/dists/stable/main/binary-amd64/by-hash/SHA256/00", 2),
                            ("yum/stable/repodata/00-primary.xml.gz", 2),
                            ("apt/dists/stable/main/binary-amd64/Packages.gz", 3),
                            ("apt/dists/stable/Release", 4),
                            ("apt/dists/stable/Release.gpg", 4),
                            ("apt/dists/stable/InRelease", 5),
                            ("yum/stable/repodata/repomd.xml", 5),
                            ("yum/stable/repodata/repomd.xml.asc", 5)):
            with self.subTest(path=path):
                self.assertEqual(upload.phase(path), phase)

    def test_registry_tags_of_a_version(self):
        for version, tags in (("1.2.4", ["1.2.4", "1.2", "1", "latest"]),
                              ("1.2.4-rc.1", ["1.2.4-rc.1"]),
                              ("build_7", ["build_7", "latest"]),
                              ("1.2", ["1.2", "1", "latest"])):
            with self.subTest(version=version):
                self.assertEqual(image_tags.tags(version), tags)
        for version in ("", "-1", "1.2 beta", "x" * 129):
            with self.subTest(no_tag=version):
                self.assertIsNone(image_tags.tags(version))


class RolloutDecisions(unittest.TestCase):
    """What each channel and floating tag serves after a publish, from
    what is served, the release, ROLLOUT= and DROP=."""

    needs = NEEDS

    def test_decisions(self):
        both = {"1.2.3": None, "1.2.4": None}
        served = ({"1.2.3"}, {"1.2.3", "1.2.4~rc.1"})  # yum's stable, prerelease
        for name, apt, yum, release, percent, dropped, decided in (
                ("a prerelease leaves the phases", {"1.2.3": None, "1.2.4": 10}, {"1.2.3"},
                 None, 100, (), ({"1.2.3": None, "1.2.4": 10}, {"1.2.3"}, "1.2.3")),
                ("a first stage", {"1.2.3": None}, {"1.2.3"}, "1.2.4", 5, (),
                 ({"1.2.3": None, "1.2.4": 5}, {"1.2.3"}, "1.2.3")),
                ("whole", {"1.2.3": None, "1.2.4": 50}, {"1.2.3"}, "1.2.4", 100, (),
                 (both, {"1.2.3", "1.2.4"}, "1.2.4")),
                ("halted after 100 %", both, {"1.2.3", "1.2.4"}, "1.2.4", 0, (),
                 ({"1.2.3": None}, {"1.2.3"}, "1.2.3")),
                ("lowered after 100 %", both, {"1.2.3", "1.2.4"}, "1.2.4", 20, (),
                 ({"1.2.3": None, "1.2.4": 20}, {"1.2.3"}, "1.2.3")),
                ("a first version halted", {"1.2.3": 30}, set(), "1.2.3", 0, (),
                 ({}, set(), None)),
                ("a newer version ends a rollout", {"1.2.3": 30}, set(), "1.2.4", 10, (),
                 ({"1.2.3": None, "1.2.4": 10}, {"1.2.3"}, "1.2.3")),
                ("a lower version leaves a higher one's", {"1.2.3": None, "1.3.0": 20},
                 {"1.2.3"}, "1.2.4", 100, (),
                 ({"1.2.3": None, "1.2.4": None, "1.3.0": 20}, {"1.2.3", "1.2.4"}, "1.2.4")),
                ("DROP=", both, {"1.2.3", "1.2.4"}, "1.2.3", 100, ("1.2.4",),
                 ({"1.2.3": None}, {"1.2.3"}, "1.2.3"))):
            with self.subTest(name):
                decision = rollout.decide(apt, yum, served[1] | set(apt), release, percent,
                                          dropped)
                self.assertEqual((decision.apt, decision.yum, decision.floating["latest"]),
                                 decided)
                self.assertEqual(decision.floating["1.2"], decided[2])
        halted = rollout.decide(both, {"1.2.3", "1.2.4"}, {"1.2.3", "1.2.4"}, "1.2.4", 0)
        self.assertEqual(halted.halted, {"1.2.4"})
        line = rollout.decide({"1.2.3": None, "1.3.0": None}, {"1.2.3", "1.3.0"},
                              {"1.2.3", "1.3.0"}, "1.3.0", 0)
        self.assertEqual(line.floating, {"1.2": "1.2.3", "1": "1.2.3", "latest": "1.2.3",
                                         "1.3": None})

    def test_rollout_values(self):
        for text, taken in (("0", 0), ("5", 5), ("100", 100), ("007", 7), (None, 100)):
            with self.subTest(text=text):
                given = {} if text is None else {b"QUORVANE_ROLLOUT": text.encode()}
                self.assertEqual(PublishSettings(given).rollout, taken)
        for text in ("", "²", "٥", "-1", "+5", " 5", "5\n", "1e2", "101", "1000", "0100"):
            with self.subTest(refused=text):
                settings = PublishSettings({b"QUORVANE_ROLLOUT": text.encode()})
                self.assertEqual(settings.rollout_text, text)
                self.assertFalse(settings.rollout_text is None)
                with self.assertRaises(Refused) as refused:
                    settings.check_rollout()
                self.assertRegex(str(refused.exception), r"^ROLLOUT=[^\n]*: give a percent")



class DestinationSettings(unittest.TestCase):
    needs = NEEDS

    def test_destination_settings(self):
        """MAX_AGE= and LOCK= written wrong are refused whatever the kind
        (a folder needs neither, and took a mistyped one in silence);
        BWLIMIT= is rsync's, refused for a bucket."""
        refusals = (({"MAX_AGE": "abc"}, "MAX_AGE=abc: give seconds"),
                    ({"MAX_AGE": "31536001"}, "MAX_AGE=31536001: give seconds"),
                    ({"MAX_AGE": "-1"}, "MAX_AGE=-1: give seconds"),
                    ({"LOCK": "yes"}, "LOCK=yes: only LOCK=none is taken"),
                    ({"BWLIMIT": "fast"}, "BWLIMIT=fast: give KiB per second"))
        for destination in ("/srv/www/quorvane", "host.example:/srv/www/quorvane",
                            "s3://bucket/quorvane"):
            def settings(**given):
                return PublishSettings({b"QUORVANE_DESTINATION": destination.encode(), **{
                    b"QUORVANE_" + name.encode(): value.encode()
                    for name, value in given.items()}})
            with self.subTest(destination, taken="MAX_AGE=60 LOCK=none"):
                settings(MAX_AGE="60", LOCK="none").check_destination()
            for given, refusal in refusals:
                if destination.startswith("s3://") and "BWLIMIT" in given:
                    refusal = "BWLIMIT= limits rsync, which a bucket is not written with"
                with self.subTest(destination, **given):
                    with self.assertRaises(Refused) as refused:
                        settings(**given).check_destination()
                    self.assertTrue(str(refused.exception).startswith(refusal),
                                    str(refused.exception))


class PublishingPaths(unittest.TestCase):
    """What make publish makes of a destination's paths: where ssh is
    told to go, what it takes for rsync's leftovers, and where an image
    signature goes."""

    needs = NEEDS

    def test_destinations(self):
        for given, path, rsync in (("/srv/www", "/srv/www", "/srv/www"),
                                   ("host:/srv/www", "/srv/www", "host:/srv/www"),
                                   ("deploy@host:~/www", "www", "deploy@host:www"),
                                   ("host:~", ".", "host:."),
                                   ("host:www/quorvane", "www/quorvane", "host:www/quorvane")):
            with self.subTest(destination=given):
                destination = Folder(given)
                self.assertEqual((destination.path, destination.rsync()), (path, rsync))
        for given in ("-oProxyCommand=x:dir", "host:"):
            with self.subTest(refused=given):
                self.assertRaises(Refused, Folder, given)

    def test_buckets(self):
        """s3:// destinations: the bucket and prefix, the objects' keys, and
        what a fetch of the served indexes takes in a listing."""
        for given, name, prefix, key in (("s3://fleet", "fleet", "", "apt/x"),
                                         ("s3://fleet/", "fleet", "", "apt/x"),
                                         ("s3://my.fleet/a/b/", "my.fleet", "a/b", "a/b/apt/x")):
            with self.subTest(bucket=given):
                found = bucket.Bucket(given)
                self.assertEqual((found.bucket, found.prefix, found.key("apt/x")),
                                 (name, prefix, key))
                self.assertEqual(found.path(key), "apt/x")
        for given in ("s3://", "s3://Fleet", "s3://f", "s3://fleet//x", "s3://fleet/../x",
                      "s3://fleet/a/./b"):
            with self.subTest(refused=given):
                self.assertRaises(Refused, bucket.Bucket, given)
        includes = served.indexes() + ["image-signatures/q@sha256=1"]
        for path, taken in (("apt/dists/stable/InRelease", True),
                            ("apt/dists/stable/main/binary-amd64/by-hash/SHA256/ab", True),
                            ("apt/pool/main/q/quorvane-agent/quorvane-agent_1.2.4_amd64.deb",
                             False),
                            ("yum/stable/repodata/repomd.xml", True),
                            ("yum/stable/packages/quorvane-agent-1.2.4-1.x86_64.rpm", False),
                            ("quorvane-archive-keyring.gpg", True),
                            ("quorvane-archive-keyring.gpg.old", False),
                            ("apt/dists/stable/.InRelease.x1Y2z3", False),
                            ("image-signatures/q@sha256=1/signature-1", True),
                            ("image-signatures/q@sha256=2/signature-1", False),
                            ("releases/1.2.4/SHA256SUMS", False),
                            ("apt/dists/", False)):  # a folder marker
            with self.subTest(fetched=path):
                self.assertEqual(bucket.fetched(path, includes), taken)

    def test_caching_rules(self):
        """What never changes under its name is cached for a year; what
        changes, for MAX_AGE; dnf's pair of top files, revalidated always."""
        for path, cache_control in (
                ("apt/pool/main/q/quorvane-agent/quorvane-agent_1.2.4_amd64.deb", "immutable"),
                ("apt/dists/stable/main/binary-amd64/by-hash/SHA256/" + "a" * 64, "immutable"),
                ("yum/stable/repodata/%s-primary.xml.gz" % ("b" * 64), "immutable"),
                ("yum/stable/packages/quorvane-agent-1.2.4-1.x86_64.rpm", "immutable"),
                ("releases/1.2.4/quorvane-agent-1.2.4.cdx.json", "immutable"),
                ("releases/1.2.4/SHA256SUMS", "immutable"),
                ("image-signatures/q@sha256=1/signature-1", "immutable"),
                ("apt/dists/stable/InRelease", "changes"),
                ("apt/dists/stable/Release.gpg", "changes"),
                ("apt/dists/stable/main/binary-amd64/Packages.gz", "changes"),
                ("quorvane-archive-keyring.asc", "changes"),
                ("yum/stable/repodata/repomd.xml", "always"),
                ("yum/stable/repodata/repomd.xml.asc", "always")):
            with self.subTest(path=path):
                self.assertEqual(bucket.cache_control(path, 60), {
                    "immutable": "public, max-age=31536000, immutable",
                    "changes": "public, max-age=60, must-revalidate",
                    "always": "public, max-age=0, must-revalidate"}[cache_control])

    def test_content_types(self):
        """An object's Content-Type is what its bytes are, whatever its name
        says (the release's files read back are object_storage_test's):
        text that begins as a binary format's magic would is still text."""
        text = "text/plain; charset=utf-8"
        for path, data, content_type in (
                ("by-hash/SHA256/" + "a" * 64, gzip.compress(b"Package: x\n"),
                 "application/gzip"),
                ("by-hash/SHA256/" + "b" * 64, b"Package: x\n", text),
                ("SHA256SUMS.sig", b"-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n", text),
                ("Release.gpg", b"-----BEGIN PGP SIGNATURE-----\n\niQ\n",
                 "application/pgp-signature"),
                ("quorvane-archive-keyring.asc", b"-----BEGIN PGP PUBLIC KEY BLOCK-----\n",
                 "application/pgp-keys"),
                ("quorvane-archive-keyring.gpg", b"\x99\x01\x0d\x04\xff", "application/pgp-keys"),
                ("quorvane-archive-keyring.gpg", b"\xc6\x33\x04\xff", "application/pgp-keys"),
                ("release.sig", b"\x89\x02\x33\x04\xff", "application/pgp-signature"),
                ("notes.md", "# Quorvane Agent 1.2.4 — notes\n".encode(),
                 "text/markdown; charset=utf-8"),
                ("notes.txt", b"BZh is how bzip2 begins\n", text),
                ("MZ", b"MZ is how an executable begins\n", text),
                ("repomd.xml", b'<?xml version="1.0"?>\n<repomd/>\n', "application/xml"),
                ("repomd.xml.metalink",
                 b'<?xml version="1.0"?>\n<metalink version="3.0" '
                 b'xmlns="http://www.metalinker.org/">',
                 "application/metalink+xml"),
                ("x.cdx.json", b'{"bomFormat": "CycloneDX"}\n', "application/json"),
                ("braces.txt", b"{not json}\n", text),
                ("x.rpm", b"\xed\xab\xee\xdb\x03\x00", "application/x-rpm"),
                ("x.deb", b"!<arch>\ndebian-binary   ", "application/vnd.debian.binary-package"),
                ("x.txt", b"\x00\x01\x02", "application/octet-stream"),
                ("signature-1", b"\xa3\x01\x02\xff", "application/octet-stream")):
            with self.subTest(path=path, begins=data[:12]):
                self.assertEqual(bucket.content_type(path, data), content_type)

    def test_rsync_leftovers(self):
        downloads = {"releases/1.2.4/SHA256SUMS"}
        for path, leftover in (
                ("apt/pool/main/q/quorvane-agent/.~tmp~/quorvane-agent_1.2.4_amd64.deb", True),
                ("yum/stable/packages/.quorvane-agent-1.2.4-1.x86_64.rpm.Ab12Cd", True),
                ("apt/dists/stable/.InRelease.x1Y2z3", True),
                ("releases/1.2.4/.SHA256SUMS.a1B2c3", True),
                ("apt/.htaccess.backup", False),  # an administrator's
                ("apt/conf/.distributions.old123", False),
                ("apt/pool/main/q/quorvane-agent/quorvane-agent_1.2.4_amd64.deb", False)):
            with self.subTest(path=path):
                self.assertEqual(served.rsync_temporary(path, downloads), leftover)

    def test_signature_numbers(self):
        """Clients read signature-1, 2, ... to the first missing one; a new
        signature fills the first gap."""
        for numbers, visible, free in (({}, [], 1), ({1, 2, 3}, [1, 2, 3], 4),
                                       ({2, 3, 4}, [], 1), ({1, 2, 4}, [1, 2], 3)):
            with self.subTest(numbers=numbers):
                found = {number: "signature-%d" % number for number in numbers}
                self.assertEqual(list(image_signatures.read_as_clients_do(found)), visible)
                self.assertEqual(image_signatures.first_free(numbers), free)


class VersionSpellings(unittest.TestCase):
    """The version as file names and packages spell it, here and in the
    tests, against the build's own rules in CMake, which CPack follows."""

    needs = NEEDS
    VERSIONS = [b"1.2.4", b"1.2.4-rc.1", b'2.0 "beta" $(x)', "é 😀/ü".encode(), b"\xff\x00;a",
                b"1.0+build.7_x"]

    def cmake(self, script):
        with tempfile.NamedTemporaryFile("w", suffix=".cmake") as written:
            written.write(script)
            written.flush()
            done = subprocess.run(["cmake", "-P", written.name], capture_output=True,
                                  text=True, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stderr

    def test_file_names(self):
        said = self.cmake('include("%s/cmake/AgentVersion.cmake")\n' % CONFIG["source_dir"]
                          + "".join(
                              'quorvane_version_in_file_name("%s" spelt)\nmessage("[${spelt}]")\n'
                              % version.hex() for version in self.VERSIONS))
        self.assertEqual(said.splitlines(), ["[%s]" % dist_names.file_name_version(version)
                                             for version in self.VERSIONS])

    def test_package_versions(self):
        """The tests' spelling of their versions, as the packages carry them."""
        versions = ["1.2.3", "1.2.4-rc.1", "1.2.4", "2.0.0-beta.2"]
        with tempfile.TemporaryDirectory() as folder:
            listed = os.path.join(folder, "versions")
            self.cmake('execute_process(COMMAND "${CMAKE_COMMAND}" "-DVERSIONS_HEX=%s" '
                       '"-DOUTPUT=%s" -P "%s/cmake/LinuxPackageVersions.cmake" '
                       'COMMAND_ERROR_IS_FATAL ANY)\n'
                       % (";".join(v.encode().hex() for v in versions), listed,
                          CONFIG["source_dir"]))
            with open(listed, encoding="utf-8") as facts:
                spelt = facts.read().split("\n")[1:1 + len(versions)]
        self.assertEqual(spelt, [package_version(version) for version in versions])

    def test_versions_make_publish_drops_and_lists(self):
        """DROP= finds a version by its packages' spelling, the build's own
        rule (hyphens in the pre-release become dots); the lines list
        versions as apt and rpm order them."""
        with tempfile.TemporaryDirectory() as work:
            _, spelled = package_versions.spellings(
                [b"1.2.5-rc-1", b"1.2.4-rc.1", b"1.0+build-7", b"2.0 beta"], work,
                os.path.join(work, "log"))
        self.assertEqual(spelled, {b"1.2.5-rc-1": "1.2.5~rc.1", b"1.2.4-rc.1": "1.2.4~rc.1",
                                   b"1.0+build-7": "1.0+build.7", b"2.0 beta": ""})
        self.assertEqual(package_versions.in_order(
            ["1.10.0", "1.9.0", "1.2.4", "1.2.4~rc.1", "1.2.4+build.1", "1.2.10"]),
            ["1.2.4~rc.1", "1.2.4", "1.2.4+build.1", "1.2.10", "1.9.0", "1.10.0"])


class RepomdReading(unittest.TestCase):
    """A yum channel read as dnf reads it: repomd.xml by its signature, then
    what it names by checksum. A small signed repository of no packages,
    made here, and each fault in it refused naming the file."""

    needs = NEEDS
    REPOMD = """<?xml version="1.0" encoding="UTF-8"?>
<repomd xmlns="http://linux.duke.edu/metadata/repo">
  <revision>1780000000</revision>
  <data type="primary">
    <checksum type="sha256">{digest}</checksum>
    <location href="{href}"/>
  </data>
</repomd>
"""

    def tree(self, folder, home, href=None, sign=True):
        """yum/stable of a tree in `folder`, signed by the key in `home`."""
        repodata = os.path.join(folder, "yum", "stable", "repodata")
        os.makedirs(repodata)
        primary = gzip.compress(b'<metadata xmlns="http://linux.duke.edu/metadata/common" '
                                b'packages="0"/>', mtime=0)
        digest = hashlib.sha256(primary).hexdigest()
        href = href or "repodata/%s-primary.xml.gz" % digest
        with open(os.path.join(repodata, "%s-primary.xml.gz" % digest), "wb") as written:
            written.write(primary)
        repomd = os.path.join(repodata, "repomd.xml")
        with open(repomd, "w", encoding="ascii") as written:
            written.write(self.REPOMD.format(digest=digest, href=href))
        if sign:
            gpg(home, "--armor", "--detach-sign", "--output", repomd + ".asc", repomd)
        return repomd

    def test_read_and_refused(self):
        with gnupg_home() as home, tempfile.TemporaryDirectory() as work:
            gpg(home, "--passphrase", "", "--quick-generate-key", "Repomd Test <r@x.invalid>",
                "ed25519", "sign", "never")
            keyring = os.path.join(work, "keyring.gpg")
            with open(keyring, "wb") as written:
                written.write(gpg(home, "--export"))

            def read(folder):
                return repository_reader.read_yum(folder, "served", "stable", keyring)

            good = os.path.join(work, "good")
            self.tree(good, home)
            found = read(good)
            self.assertEqual((found.time, found.packages), (1780000000, {}))
            self.assertIsNone(read(os.path.join(work, "none")))  # no channel yet

            faults = {"unsigned": dict(sign=False),
                      "outside": dict(href="../../../etc/passwd"),
                      "not there": dict(href="repodata/%s-primary.xml.gz" % ("0" * 64))}
            said = {"unsigned": "yum/stable/repodata/repomd.xml is not signed by the release's",
                    "outside": "names an unexpected file '../../../etc/passwd'",
                    "not there": "is not the file repomd.xml lists"}
            for fault, arguments in faults.items():
                folder = os.path.join(work, fault.replace(" ", "-"))
                self.tree(folder, home, **arguments)
                with self.subTest(fault=fault), self.assertRaises(Refused) as refused:
                    read(folder)
                self.assertIn(said[fault], str(refused.exception))


# A release program's life, as far as its folder goes: the folder made,
# a tool started (which the program, killed, leaves running), its path and
# the tool's pid said, then, once told, a file written into it and the
# folder removed, as a program ends.
HOLDER = """
import os, subprocess, sys, work_folder
folder = work_folder.make("quorvane-release-")
tool = subprocess.Popen(["sleep", "300"])
print(folder, tool.pid, flush=True)
sys.stdin.readline()
with open(os.path.join(folder, "still-there"), "w"):
    pass
tool.kill()
work_folder.remove(folder)
"""
SWEEP = "import work_folder; print('\\n'.join(work_folder.remove_left_behind()))"


class WorkFolders(unittest.TestCase):
    """Which folders of the release programs the next program removes:
    those whose owner is certainly gone, and no other, seen from the same
    PID namespace or another (a container sharing /dev/shm)."""

    needs = NEEDS

    def setUp(self):
        self.base = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        # The folders go here, and a sweep looks nowhere else.
        self.environment = {**os.environ, "XDG_RUNTIME_DIR": self.base, "TMPDIR": self.base,
                            "PYTHONPATH": os.path.dirname(work_folder.__file__)}

    def holder(self):
        """A running program holding a folder: its process, the folder and
        the pid of the tool it started."""
        running = subprocess.Popen([sys.executable, "-c", HOLDER], env=self.environment,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(running.wait, 30)
        self.addCleanup(running.kill)
        folder, tool = running.stdout.readline().decode().split()
        self.addCleanup(self.end, int(tool))
        self.assertTrue(os.path.isdir(folder), folder)
        return running, folder, int(tool)

    @staticmethod
    def end(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass  # ended with its program

    def sweep(self, namespace=()):
        """What the next program removes, started with `namespace` before it."""
        swept = subprocess.run([*namespace, sys.executable, "-c", SWEEP], env=self.environment,
                               capture_output=True, timeout=60, check=False)
        self.assertEqual(swept.returncode, 0, swept.stderr.decode(errors="replace"))
        return set(swept.stdout.decode().split())

    @staticmethod
    def other_pid_namespace():
        """unshare's command for a PID namespace of its own, as root or as
        root of a user namespace; None where there is neither."""
        for command in (["unshare", "--pid", "--fork", "--mount-proc"],
                        ["unshare", "--user", "--map-root-user", "--pid", "--fork",
                         "--mount-proc"]):
            if subprocess.run([*command, "true"], capture_output=True, timeout=60,
                              check=False).returncode == 0:
                return command
        return None

    def test_held_kept_from_any_namespace(self):
        namespace = self.other_pid_namespace()
        if namespace is None:
            self.skipTest("no PID namespace of its own here (unshare --pid)")
        running, folder, _ = self.holder()
        for seen_from in ((), namespace):
            with self.subTest(namespace=" ".join(seen_from) or "the same"):
                self.assertEqual(self.sweep(seen_from), set())
                self.assertTrue(os.path.isdir(folder))
        out, _ = running.communicate(b"go on\n", timeout=60)
        self.assertEqual((running.returncode, out), (0, b""))
        self.assertFalse(os.path.exists(folder))  # the program removed it as it ended

    def test_killed_owner_removed(self):
        """Killed outright: the folder goes, however long its tools go on."""
        running, folder, tool = self.holder()
        running.kill()
        running.wait(30)
        os.kill(tool, 0)  # its tool runs on
        self.assertEqual(self.sweep(), {folder})
        self.assertFalse(os.path.exists(folder))

    def test_not_certainly_gone_kept(self):
        """Folders without a lock file: an earlier version's program's (no
        owner file, or one naming a pid, which may be of another PID
        namespace), or one killed as it made its folder. Older than a
        minute, they stay until the machine starts again."""
        boot = work_folder.boot_time()
        named = {work_folder.OWNER: b"%d 12345\n" % self.gone_pid()}
        cases = {"no owner file": ({}, time.time() - 120),
                 "an earlier version's owner file": (named, time.time() - 120),
                 "a lock file not yet named": ({**named, work_folder.LOCK + ".new": b""},
                                               time.time() - 120),
                 "no owner file, from before the machine started": ({}, boot - 60),
                 "an earlier version's, from before the machine started": (named, boot - 60)}
        folders = {}
        for case, (files, changed) in cases.items():
            folder = tempfile.mkdtemp(prefix="quorvane-publish-", dir=self.base)
            for name, data in files.items():
                with open(os.path.join(folder, name), "wb") as written:
                    written.write(data)
            os.utime(folder, (changed, changed))
            folders[folder] = case
        swept = self.sweep()
        for folder, case in folders.items():
            with self.subTest(case):
                gone = "before the machine started" in case
                self.assertEqual(folder in swept, gone)
                self.assertEqual(os.path.exists(folder), not gone)

    @staticmethod
    def gone_pid():
        """The pid of a process that has ended."""
        ended = subprocess.Popen(["true"])
        ended.wait()
        return ended.pid


STATUS = """Package: base-files
Status: install ok installed
Maintainer: Someone <someone@example.invalid>
Architecture: amd64
Version: 12.4
Description: the base files

"""



# A publish's record of itself in a bucket's lock, as it writes it; it then
# runs until told to end.
LOCK_HOLDER = ("import json, sys; from publishing import bucket; "
               "print(json.dumps(bucket.Bucket.holder(None)), flush=True); sys.stdin.read()")


class BucketLockHolders(unittest.TestCase):
    """Which holders of a bucket's lock a publish takes for gone, breaking
    their lock before its lease ends: a process of this machine, boot and
    PID namespace that has ended; never one of another PID namespace (a
    container's, unshare's), whose pid names another process here or
    none, nor one whose record does not say its namespace."""

    needs = NEEDS

    def holder(self, namespace=()):
        """A running publish's record, and its process, started in `namespace`."""
        running = subprocess.Popen(
            [*namespace, sys.executable, "-c", LOCK_HOLDER], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env={**os.environ, "PYTHONPATH": os.pathsep.join(
                os.path.dirname(module.__file__) for module in (work_folder, targets))})
        self.addCleanup(running.wait, 30)
        self.addCleanup(running.kill)
        return running, json.loads(running.stdout.readline())

    def test_gone_only_when_certainly(self):
        _, running = self.holder()
        ended, record = self.holder()
        ended.kill()
        ended.wait(30)
        cases = {"running here": (running, False),
                 "ended here": (record, True),
                 "ended, of another machine": ({**record, "host": "elsewhere"}, False),
                 "ended, its record naming no namespace": (
                     {name: value for name, value in record.items() if name != "pid_namespace"},
                     False)}
        namespace = WorkFolders.other_pid_namespace()
        if namespace:
            cases["running in another PID namespace"] = (self.holder(namespace)[1], False)
        for case, (held, gone) in cases.items():
            with self.subTest(case):
                self.assertEqual(bucket.holder_gone(held), gone)
        if not namespace:
            self.skipTest("no PID namespace of its own here (unshare --pid)")

class MachineState(unittest.TestCase):
    """What the repository tests hold a machine's package managers to, in
    a root made here: what a neighbour's apt-get rewrites meanwhile is not
    told; any change to a source, a keyring or the tests' packages is,
    with its time put back too."""

    needs = NEEDS

    FILES = {"etc/apt/sources.list.d/debian.sources": b"Types: deb\nURIs: http://deb.invalid\n",
             "etc/apt/trusted.gpg.d/debian.asc": b"-----BEGIN PGP PUBLIC KEY BLOCK-----\n",
             "usr/share/keyrings/debian-archive-keyring.gpg": b"\x99\x02\x0d",
             "etc/yum.repos.d/other.repo": b"[other]\nbaseurl=http://other.invalid\n",
             "var/lib/dpkg/status": STATUS.encode(),
             "var/lib/apt/lists/deb.invalid_dists_bookworm_InRelease": b"Date: yesterday\n",
             "var/lib/apt/extended_states": b"",
             "var/cache/apt/pkgcache.bin": b"cache",
             "home/user/.gnupg/random_seed": b"seed"}

    @staticmethod
    def write(root, path, data, mode="wb"):
        path = os.path.join(root, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, mode) as written:
            written.write(data)

    @staticmethod
    def changed_in_place(root, path):
        """A byte of `path` changed, its times put back."""
        path = os.path.join(root, path)
        was = os.stat(path)
        with open(path, "r+b") as written:
            first = written.read(1)
            written.seek(0)
            written.write(bytes([first[0] ^ 1]))
        os.utime(path, ns=(was.st_atime_ns, was.st_mtime_ns))

    def apt_get_update(self, root):
        lists = os.path.join(root, "var/lib/apt/lists")
        os.remove(os.path.join(lists, "deb.invalid_dists_bookworm_InRelease"))
        self.write(root, "var/lib/apt/lists/deb.invalid_dists_bookworm_InRelease", b"Date: now\n")
        self.write(root, "var/lib/apt/lists/deb.invalid_dists_bookworm_main_binary-amd64_Packages",
                   b"Package: hello\n")
        self.write(root, "var/cache/apt/pkgcache.bin", b"another cache")

    def apt_get_install(self, root):
        self.write(root, "var/lib/dpkg/status", STATUS.replace("base-files", "hello").encode(),
                   "ab")
        self.write(root, "var/lib/apt/extended_states", b"Package: hello\nAuto-Installed: 1\n")

    def gpg_run(self, root):
        self.write(root, "home/user/.gnupg/random_seed", b"another seed")
        self.write(root, "home/user/.gnupg/trustdb.gpg", b"trust")

    def agent_installed(self, root):
        self.write(root, "var/lib/dpkg/status", STATUS.replace("base-files", "quorvane-agent")
                   .encode(), "ab")

    def rpm_key_imported(self, root):
        with gnupg_home() as home:
            gpg(home, "--passphrase", "", "--quick-generate-key", "Imported <i@x.invalid>",
                "ed25519", "sign", "never")
            key = os.path.join(root, "imported.asc")
            self.write(root, key, gpg(home, "--armor", "--export"))
        subprocess.run(["rpmkeys", "--dbpath", os.path.join(root, "var/lib/rpm"), "--import",
                        key], check=True, capture_output=True, timeout=60)

    def test_what_is_told(self):
        cases = {
            # The machine's own apt-get update, a neighbour's apt-get install
            # of another package, a gpg run in the user's home.
            "apt-get update": (self.apt_get_update, False),
            "another package installed": (self.apt_get_install, False),
            "gpg's seed and trust database": (self.gpg_run, False),
            # What a test would do that reached this machine.
            "a sources file added": (lambda root: self.write(
                root, "etc/apt/sources.list.d/quorvane.list", b"deb file:/srv stable main\n"),
                True),
            "a .repo added": (lambda root: self.write(
                root, "etc/yum.repos.d/quorvane.repo", b"[quorvane]\n"), True),
            "a keyring added": (lambda root: self.write(
                root, "usr/share/keyrings/quorvane-archive-keyring.gpg", b"\x99"), True),
            "a trusted key changed, its time put back": (lambda root: self.changed_in_place(
                root, "etc/apt/trusted.gpg.d/debian.asc"), True),
            "a sources file changed, its time put back": (lambda root: self.changed_in_place(
                root, "etc/apt/sources.list.d/debian.sources"), True),
            "a key in the user's keyring": (lambda root: self.write(
                root, "home/user/.gnupg/pubring.kbx", b"keybox"), True),
            "the agent installed": (self.agent_installed, True),
            "a key imported into rpm's database": (self.rpm_key_imported, True),
        }
        for case, (change, told) in cases.items():
            with self.subTest(case), tempfile.TemporaryDirectory() as root:
                for path, data in self.FILES.items():
                    self.write(root, path, data)
                os.makedirs(os.path.join(root, "var/lib/rpm"))
                before = machine_state(root, "/home/user")
                change(root)
                self.assertEqual(machine_state(root, "/home/user") != before, told)


# A publish that hangs: a tool in a process group of its own, as the
# release programs start theirs, and one stopped, each naming its pid.
HANGING = """publish:
\t@echo the upload begins; echo a warning >&2
\t@python3 -c 'import os, time; os.setpgid(0, 0); time.sleep(300)' & echo $$! >tools
\t@sleep 300 & kill -STOP $$!; echo $$! >>tools
\t@sleep 300
"""


class MakesInTests(unittest.TestCase):
    """How the release tests run make publish (releasing.Make): one that
    hangs, or never reaches what a test waits for, fails its test within
    its time, saying what ran and what it said; and is ended, with every
    process it started, stopped ones too."""

    needs = NEEDS

    def test_hanging(self):
        for case in ("finished", "waited for"):
            with self.subTest(case), tempfile.TemporaryDirectory() as folder, \
                    mock.patch.dict(releasing.MAKE_SECONDS, {"publish": 3}):
                with open(os.path.join(folder, "Makefile"), "w", encoding="ascii") as written:
                    written.write(HANGING)
                running = releasing.Make(folder, "publish", "DESTINATION=/nowhere")
                self.addCleanup(running.end)
                with self.assertRaises(AssertionError) as failed:
                    if case == "finished":
                        running.finished()
                    else:
                        running.wait_for(lambda: False, "step 1")
                said = str(failed.exception)
                self.assertIn("make --no-print-directory publish DESTINATION=/nowhere", said)
                self.assertIn("the upload begins", said)
                self.assertIn("a warning", said)
                self.assertIn("3 s" if case == "finished" else "for step 1", said)
                running.end()
                with open(os.path.join(folder, "tools"), encoding="ascii") as listed:
                    tools = [int(pid) for pid in listed.read().split()]
                self.assertEqual(len(tools), 2)
                self.assertEqual(running.members(), [])
                for pid in tools:
                    self.assertFalse(self.runs(pid), pid)

    @staticmethod
    def runs(pid):
        """Whether `pid` runs (not ended, and not waiting to be reaped)."""
        try:
            with open("/proc/%d/stat" % pid, "rb") as stat:
                return stat.read().rsplit(b")", 1)[1].split()[0] not in (b"Z", b"X")
        except FileNotFoundError:
            return False


def refusals_in_code():
    """Every refusal of the release programs, as the code words it: the
    text of each Refused(...) in tools/release (a text it formats held in
    a variable included) up to a semicolon, as its fixed fragments (what
    %s, %d, %r and {} fill in left out), with the file and line that say
    it."""
    import ast  # pylint: disable=import-outside-toplevel
    tools = os.path.join(HERE, os.pardir, os.pardir, "tools", "release")
    found = []
    for base, _, names in os.walk(tools):
        for name in sorted(names):
            if not name.endswith(".py"):
                continue
            path = os.path.join(base, name)
            with open(path, encoding="utf-8") as source:
                tree = ast.parse(source.read())
            assigned = {node.targets[0].id: node.value for node in ast.walk(tree)
                        if isinstance(node, ast.Assign) and len(node.targets) == 1 and
                        isinstance(node.targets[0], ast.Name)}

            def text(node):
                if isinstance(node, ast.Constant) and isinstance(node.value, str):
                    return node.value
                if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mod):
                    return text(node.left)
                if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
                    return text(node.left) + "%s" + text(node.right)
                if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and \
                        node.func.attr == "format":
                    return text(node.func.value)
                if isinstance(node, ast.Name) and node.id in assigned:
                    return text(assigned[node.id]).replace("%%s", "%s")
                return "%s"

            for node in ast.walk(tree):
                if isinstance(node, ast.Call) and getattr(node.func, "id", None) == "Refused":
                    # What follows a semicolon says what to do: the table's
                    # second column.
                    said = text(node.args[0]).split("; ", 1)[0]
                    fragments = [fragment.strip(" :;,.()")
                                 for fragment in re.split(r"%[sdr]|\{\}", said)]
                    found.append(("%s:%d" % (os.path.relpath(path, tools), node.lineno),
                                  [fragment for fragment in fragments if fragment]))
    return found


def refusal_table():
    """The first column of RELEASING.md's table of refusals, a row each, as
    plain text (no backticks)."""
    with open(os.path.join(HERE, os.pardir, os.pardir, "RELEASING.md"), encoding="utf-8") as doc:
        text = doc.read()
    table = text.split("| it says | what to do |", 1)[1].split("\n\n", 1)[0]
    return [row.split("|")[1].replace("`", "").strip() for row in table.splitlines()
            if row.startswith("| ") and not row.startswith("|---")]


class RefusalTable(unittest.TestCase):
    """Every refusal make release, make publish and make verify-release
    give has its row in RELEASING.md's table, which says what to do: a row
    that holds the refusal's fixed words, in order (the next refusal
    written is not forgotten there)."""

    needs = NEEDS

    def test_every_refusal_has_its_row(self):
        rows = refusal_table()
        self.assertGreater(len(rows), 20)
        missing = []
        for where, fragments in refusals_in_code():
            self.assertTrue(fragments, "%s: a refusal with no words of its own" % where)
            pattern = ".*".join(re.escape(fragment) for fragment in fragments)
            if not any(re.search(pattern, row) for row in rows):
                missing.append("%s: %s" % (where, " ... ".join(fragments)))
        self.assertEqual(missing, [])


class KeptKeys(unittest.TestCase):
    """make verify-release given an ALLOWED_SIGNERS or KEYRING kept in the
    download folder: the user's own, passed over, unless SHA256SUMS lists
    it with those bytes (the release's keyring, kept as it is published),
    which is judged as the release's file it is."""

    needs = NEEDS

    def test_what_is_passed_over(self):
        # pylint: disable=import-outside-toplevel (a program's own module)
        import types
        import verify_release
        with tempfile.TemporaryDirectory() as folder:
            download, elsewhere = os.path.join(folder, "download"), os.path.join(folder, "keys")
            os.makedirs(os.path.join(download, "kept"))
            os.makedirs(elsewhere)
            files = {"allowed_signers": b"release@quorvane.example ssh-ed25519 AAAA\n",
                     "quorvane-archive-keyring.gpg": b"the release's keyring",
                     "kept/quorvane-archive-keyring.gpg": b"a keyring of the user's own"}
            for name, data in files.items():
                for base in (download, elsewhere):
                    os.makedirs(os.path.dirname(os.path.join(base, name)), exist_ok=True)
                    with open(os.path.join(base, name), "wb") as written:
                        written.write(data)
            listed = {"quorvane-archive-keyring.gpg":
                      hashlib.sha256(b"the release's keyring").hexdigest(),
                      "kept/quorvane-archive-keyring.gpg":
                      hashlib.sha256(b"the release's keyring").hexdigest()}
            for allowed, keyring, own in (
                    ("allowed_signers", "quorvane-archive-keyring.gpg", {"allowed_signers"}),
                    ("allowed_signers", "kept/quorvane-archive-keyring.gpg",
                     {"allowed_signers", "kept/quorvane-archive-keyring.gpg"}),
                    ("", "", set())):
                for base, expected in ((download, own), (elsewhere, set())):
                    with self.subTest(allowed=allowed, keyring=keyring, base=base):
                        check = types.SimpleNamespace(release=download, listed=listed,
                                                      settings=types.SimpleNamespace(
                                                          allowed_signers=allowed and
                                                          os.path.join(base, allowed),
                                                          keyring=keyring and
                                                          os.path.join(base, keyring)))
                        self.assertEqual(verify_release.users_own(check), expected)
