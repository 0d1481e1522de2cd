#!/usr/bin/env python3
"""What signatures a release file carries, and whether a signed file is an
unsigned build of it with signatures added. Only reads the files.

  signatures.py same SIGNED UNSIGNED   status 0 when it is
  signatures.py carries FILE           status 0 when FILE carries one (a
                                       .zip: when it packs a signed file)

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
"""

import os
import struct
import subprocess
import sys
import tempfile
import zipfile

LEAD = 96  # an .rpm's lead, then the signature header
# Signature header tags that hold signatures (DSA, RSA header-only; PGP, GPG).
RPM_SIGNATURE_TAGS = {267, 268, 1002, 1006}


def osslsigncode(*arguments):
    return subprocess.run(["osslsigncode", *arguments], capture_output=True,
                          stdin=subprocess.DEVNULL, check=False).returncode == 0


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
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=throwaway", "-keyout", key, "-out", certificate],
                   capture_output=True, stdin=subprocess.DEVNULL, check=False)
    signed, stripped = os.path.join(work, "throwaway-signed"), os.path.join(work, "unsigned")
    if osslsigncode("sign", "-certs", certificate, "-key", key, "-in", unsigned, "-out", signed) \
            and osslsigncode("remove-signature", "-in", signed, "-out", stripped):
        return stripped
    return unsigned


def same(signed, unsigned):
    if signed.endswith((".exe", ".msi")):
        with tempfile.TemporaryDirectory() as work:
            stripped = os.path.join(work, "stripped")
            if osslsigncode("remove-signature", "-in", signed, "-out", stripped):
                if signed.endswith(".msi"):
                    unsigned = written_anew(unsigned, work)
                return same_bytes(stripped, unsigned)
    if signed.endswith(".rpm"):
        return rpm_parts(signed)[1] == rpm_parts(unsigned)[1]
    return same_bytes(signed, unsigned)


def carries(path):
    if path.endswith((".exe", ".msi")):
        with tempfile.TemporaryDirectory() as work:
            return osslsigncode("extract-signature", "-in", path,
                                "-out", os.path.join(work, "signature"))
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


def rpm_signed_by(rpm, keyring):
    """Whether `rpm` carries a good signature of a key of `keyring` (a binary
    OpenPGP keyring), by rpm's own check in a database of its own."""
    with tempfile.TemporaryDirectory() as database:
        armored = os.path.join(database, "key.asc")
        with open(armored, "wb") as key:
            key.write(subprocess.run(["gpg", "--batch", "--no-default-keyring", "--keyring",
                                      keyring, "--armor", "--export"], capture_output=True,
                                     stdin=subprocess.DEVNULL, check=False).stdout)
        subprocess.run(["rpmkeys", "--dbpath", database, "--import", armored],
                       capture_output=True, stdin=subprocess.DEVNULL, check=False)
        checked = subprocess.run(["rpmkeys", "--dbpath", database, "--checksig", rpm],
                                 capture_output=True, stdin=subprocess.DEVNULL, check=False)
    return checked.returncode == 0 and b"signatures OK" in checked.stdout


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "same":
        sys.exit(0 if same(sys.argv[2], sys.argv[3]) else 1)
    if len(sys.argv) == 3 and sys.argv[1] == "carries":
        sys.exit(0 if carries(sys.argv[2]) else 1)
    sys.exit(__doc__)
