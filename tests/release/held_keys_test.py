"""1.2.3 signed with keys that never leave where release managers keep
them: Authenticode through a PKCS#11 token (SoftHSM2), OpenPGP through
the release manager's gpg-agent, which holds the key's passphrase, and
SHA256SUMS through ssh-agent. The release its fixture
(release.HeldKeysRelease) made that way is the release signed from key
files, byte for byte; no PIN or passphrase
was on a command line, no secret is in what it wrote, and the release
manager's GnuPG home is as it was."""

import os
import subprocess
import unittest
import zipfile

import key_holders
import targets
import timestamping
from agent_testing import work_dir
from release_test import ReleaseFiles
from releasing import (HELD_KEYS, HELD_PASSPHRASE, TOKEN_PIN, VERSIONS, archive_file,
                       held_keys_checkout, openpgp_secrets, release_checkout, release_keys,
                       releases_folder, released_dist, secret_holders)


class HeldKeys(ReleaseFiles, unittest.TestCase):
    needs = {"windows"}
    uses = {"releases", "held_keys_release"}

    def test_the_same_release(self):
        self.assert_same_releases(released_dist(VERSIONS[0]), released_dist(HELD_KEYS))

    def test_no_pin_or_passphrase_on_a_command_line(self):
        """Every signing tool was started, none with the PIN or the
        passphrase among its arguments, nor a URI that holds a PIN."""
        lines = key_holders.recorded_command_lines(
            releases_folder(HELD_KEYS + "-record", "command-lines"))
        started = {os.path.basename(line[0]).decode() for line in lines}
        self.assertLessEqual({"osslsigncode", "gpg", "rpmsign", "ssh-keygen"}, started)
        for line in lines:
            for argument in line:
                for secret in (TOKEN_PIN.encode(), HELD_PASSPHRASE.encode(), b"pin-value"):
                    self.assertNotIn(secret, argument, line)

    def test_no_pin_in_any_environment(self):
        """The PIN given in make release's environment reached the release
        program alone: no program it started had it, nor any of make's
        other commands."""
        record = releases_folder(HELD_KEYS + "-record", "programs")
        with open(record, "rb") as lines:
            started = [line for line in lines if b" execve(" in line]
        self.assertTrue(any(b'"osslsigncode"' in line for line in started))
        self.assertTrue(any(TOKEN_PIN.encode() in line for line in started))  # make had it
        self.assertEqual(secret_holders(record, TOKEN_PIN.encode()), [])

    def test_no_secret_left_behind(self):
        """Not in dist/, not in the builds' files and logs (the clone's,
        where the release with held keys was built, and the checkout's)."""
        keys = release_keys()
        secrets = [TOKEN_PIN.encode(), HELD_PASSPHRASE.encode(),
                   *openpgp_secrets(os.path.join(keys, "openpgp.asc"))]
        with open(os.path.join(keys, "signer.key"), "rb") as key:
            secrets.append(key.read().splitlines()[2])  # a line of the Authenticode key
        with open(os.path.join(keys, "release_key"), "rb") as key:
            secrets.append(key.read().splitlines()[2])  # and of the SSH key
        for folder in (released_dist(HELD_KEYS), os.path.join(held_keys_checkout(), "build"),
                       os.path.join(release_checkout(), "build")):
            for base, _, names in os.walk(folder):
                for name in names:
                    path = os.path.join(base, name)
                    if os.path.islink(path) or not os.path.isfile(path):
                        continue
                    with open(path, "rb") as written:
                        data = written.read()
                    for secret in secrets:
                        self.assertNotIn(secret, data, path)

    def test_the_release_managers_home_unchanged(self):
        with open(releases_folder(HELD_KEYS + "-record", "home-unchanged"),
                  encoding="ascii") as kept:
            self.assertEqual(kept.read(), "yes\n")

    def test_time_stamped_through_the_token(self):
        """The executable signed through a token of its own, with a time
        stamp from the test's authority: osslsigncode verifies both."""
        # pylint: disable=import-outside-toplevel (make release's own modules)
        from context import Release
        from settings import ReleaseSettings
        from signer import Signer
        folder = work_dir("token-time-stamped")
        keys = {name: os.path.join(release_keys(), name)
                for name in ("signer.key", "signer.pem", "ca.pem", "ca.key")}
        token = key_holders.Token(os.path.join(folder, "token"), keys["signer.key"], TOKEN_PIN)
        chain = key_holders.certificate_chain(os.path.join(folder, "chain.pem"),
                                              keys["signer.pem"], keys["ca.pem"])
        zip_name, member = archive_file(VERSIONS[0], targets.windows_target())
        executable = os.path.join(folder, "quorvane-agent.exe")
        with zipfile.ZipFile(os.path.join(released_dist(VERSIONS[0]), zip_name)) as packed:
            with open(executable + ".signed", "wb") as written:
                written.write(packed.read(member))
        subprocess.run(["osslsigncode", "remove-signature", "-in", executable + ".signed",
                        "-out", executable], check=True, capture_output=True)
        authority = os.path.join(folder, "authority")
        os.makedirs(authority)
        timestamping.make_authority(authority, keys["ca.key"], keys["ca.pem"])

        with key_holders.environment(token.environment), timestamping.authority(authority) as url:
            release = Release(ReleaseSettings({}), folder)  # its tools get SOFTHSM2_CONF
            release.log = os.path.join(folder, "signing.log")
            signer = Signer(release)
            signer.pkcs11_key, signer.pkcs11_module = token.uri, token.module
            signer.certificate, signer.password_file = chain, token.pin_file
            signer.timestamp_url = url
            signer.check_token()
            signer.authenticode_sign(executable, 1700000000)
        self.assertTrue(signer.time_stamped(executable))
        verified = subprocess.run(["osslsigncode", "verify", "-CAfile", keys["ca.pem"],
                                   "-TSA-CAfile", keys["ca.pem"], "-in", executable],
                                  capture_output=True, check=False)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)

