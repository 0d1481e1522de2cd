"""What signatures a release file carries, and whether a signed file is an
unsigned build of it with signatures added. Only reads the files.

By format:
  .exe        Authenticode: osslsigncode remove-signature gives back the
              unsigned file byte for byte.
  .msi        Authenticode: osslsigncode writes the compound file anew when
              it takes the signature off, so the unsigned one goes through
              the same: signed with a throwaway key made here, and the
              signature taken off again. Every stream the same, then.
  .rpm        OpenPGP, in the signature header: the header and the payload
              after it must be the same byte for byte. (rpmsign --delsign
              does not give back the reserved space that signing took from
              that header, so the stripped file is never the unsigned one.)
Any other file carries none, and is the same only byte for byte.

A step that cannot be done (a tool that fails) raises Unchecked: "not the
same" is an answer about the files, never about the tools.
"""

import os
import re
import struct
import tempfile
import time
import zipfile

import openpgp
from tool import query

LEAD = 96  # an .rpm's lead, then the signature header
# Signature header tags that hold signatures (DSA, RSA header-only; PGP, GPG).
RPM_SIGNATURE_TAGS = {267, 268, 1002, 1006}


class Unchecked(Exception):
    """A file could not be compared: the step, and what the tool said."""


def tool(*command):
    """What a step of the comparison prints; Unchecked when it fails."""
    result = query(list(command))
    if result.returncode != 0:
        said = result.stderr.decode(errors="replace").strip().splitlines()
        raise Unchecked("%s failed%s" % (" ".join(command[:2]), ": " + said[-1] if said else ""))
    return result.stdout


def rpm_parts(path):
    """(the signature header's tags, the rest: header and payload)."""
    with open(path, "rb") as rpm:
        data = rpm.read()
    magic, _, count, size = struct.unpack(">4s4sII", data[LEAD:LEAD + 16])
    if magic != b"\x8e\xad\xe8\x01":
        return None, data
    tags = {struct.unpack(">I", data[LEAD + 16 + 16 * i:LEAD + 20 + 16 * i])[0]
            for i in range(count)}
    end = LEAD + 16 + 16 * count + size
    return tags, data[end + (-end % 8):]


def same_bytes(first, second):
    with open(first, "rb") as one, open(second, "rb") as other:
        return one.read() == other.read()


def written_anew(unsigned, work):
    """`unsigned` as osslsigncode writes it once signed and stripped again."""
    key, certificate = os.path.join(work, "key.pem"), os.path.join(work, "certificate.pem")
    tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=throwaway", "-keyout", key, "-out", certificate)
    signed, stripped = os.path.join(work, "throwaway-signed"), os.path.join(work, "unsigned")
    tool("osslsigncode", "sign", "-certs", certificate, "-key", key, "-in", unsigned,
         "-out", signed)
    tool("osslsigncode", "remove-signature", "-in", signed, "-out", stripped)
    return stripped


def same(signed, unsigned):
    """Whether `signed` is `unsigned` with signatures added (or is it)."""
    if signed.endswith((".exe", ".msi")) and carries(signed):
        with tempfile.TemporaryDirectory() as work:
            stripped = os.path.join(work, "stripped")
            tool("osslsigncode", "remove-signature", "-in", signed, "-out", stripped)
            if signed.endswith(".msi"):
                unsigned = written_anew(unsigned, work)
            return same_bytes(stripped, unsigned)
    if signed.endswith(".rpm"):
        return rpm_parts(signed)[1] == rpm_parts(unsigned)[1]
    return same_bytes(signed, unsigned)


def carries(path):
    if path.endswith((".exe", ".msi")):
        with tempfile.TemporaryDirectory() as work:
            # Its status is the answer: no signature is not a failure.
            return query(["osslsigncode", "extract-signature", "-in", path,
                          "-out", os.path.join(work, "signature")]).returncode == 0
    if path.endswith(".rpm"):
        tags = rpm_parts(path)[0]
        return bool(tags and tags & RPM_SIGNATURE_TAGS)
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive, tempfile.TemporaryDirectory() as work:
            for name in archive.namelist():
                if name.endswith(".exe"):
                    unpacked = os.path.join(work, os.path.basename(name))
                    with open(unpacked, "wb") as executable:
                        executable.write(archive.read(name))
                    if carries(unpacked):
                        return True
    return False


class RpmKeys:
    """An rpm database of its own holding the keys of `keyring` (a binary
    OpenPGP keyring), in the folder `database`, to check .rpm signatures
    with rpm's own check, one after another. rpm takes a signature by a
    revoked or expired key as good: those keys are looked up here."""

    def __init__(self, keyring, database):
        self.database = database
        os.makedirs(database, exist_ok=True)
        armored = os.path.join(database, "key.asc")
        home = openpgp.home(database)
        keyring = os.path.abspath(keyring)
        with open(armored, "wb") as key:
            key.write(tool(*openpgp.gpg(home, "--no-default-keyring", "--keyring", keyring,
                                        "--armor", "--export")))
        tool("rpmkeys", "--dbpath", database, "--import", armored)
        self.unusable = openpgp.unusable_keys(
            tool(*openpgp.gpg(home, "--with-colons", "--show-keys", keyring)), time.time())

    def signed(self, rpm):
        """The Verdict on `rpm`: good when it carries a good signature of a
        key that is neither revoked nor expired."""
        checked = query(["rpmkeys", "--dbpath", self.database, "--checksig", "--verbose", rpm])
        signers = re.findall(rb"Signature, key ID ([0-9a-f]+): OK$", checked.stdout, re.MULTILINE)
        if checked.returncode != 0 or not signers:
            return openpgp.Verdict(False)
        why = None
        for signer in signers:
            unusable = [(key, state) for key, state in self.unusable.items()
                        if key.lower().endswith(signer.decode())]
            if not unusable:
                return openpgp.Verdict(True)
            why = why or "signed by %s key, %s" % ("a revoked" if unusable[0][1] == "revoked"
                                                   else "an expired", unusable[0][0])
        return openpgp.Verdict(False, why)


def rpm_signed_by(rpm, keyring):
    """The Verdict on `rpm`'s signatures by the keys of `keyring`."""
    with tempfile.TemporaryDirectory() as database:
        return RpmKeys(keyring, database).signed(rpm)
