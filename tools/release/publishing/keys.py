"""The keys that sign what is published: OPENPGP_KEY's, which must be the
ones the release's keyring holds (the release was signed with them, and
machines trust them); and the allowed_signers line of the OpenSSH key that
signed SHA256SUMS, which users keep to check SHA256SUMS.sig. make refresh,
which has no release, reads what is served with OPENPGP_KEY's own public
keys."""

import base64
import os
import struct
import time

import openpgp
from repository_layout import SIGNER
from signer import Signer
from tool import Refused, last_line, query


def ssh_strings(data, count):
    """The first `count` strings of the SSH wire format (RFC 4251 5) in
    `data`, and what follows them."""
    strings = []
    for _ in range(count):
        if len(data) < 4 or len(data) < 4 + struct.unpack(">I", data[:4])[0]:
            raise ValueError("cut short")
        size = struct.unpack(">I", data[:4])[0]
        strings.append(data[4:4 + size])
        data = data[4 + size:]
    return strings, data


def signing_key(signature):
    """(type, public key blob) of the key an armored SSHSIG signature
    (OpenSSH's PROTOCOL.sshsig) carries."""
    lines = signature.decode("ascii", "replace").strip().splitlines()
    if len(lines) < 3 or lines[0] != "-----BEGIN SSH SIGNATURE-----" or \
            lines[-1] != "-----END SSH SIGNATURE-----":
        raise ValueError("no SSH signature")
    blob = base64.b64decode("".join(lines[1:-1]), validate=True)
    if not blob.startswith(b"SSHSIG") or len(blob) < 10:
        raise ValueError("no SSHSIG blob")
    (key,), _ = ssh_strings(blob[10:], 1)
    (key_type,), _ = ssh_strings(key, 1)
    return key_type.decode("ascii"), key


def allowed_signers(publication):
    """The line for SHA256SUMS.sig, in a file of the work folder, once
    ssh-keygen has checked that it verifies the release's SHA256SUMS
    (as README's command does); None for a release without the signature,
    and for a rollout's stage, which has no release folder (the line served
    stays)."""
    release = publication.release
    if not release:
        return None
    signature = os.path.join(release, "SHA256SUMS.sig")
    if not os.path.isfile(signature):
        return None
    with open(signature, "rb") as signed:
        try:
            key_type, key = signing_key(signed.read())
        except ValueError:
            raise Refused("RELEASE: SHA256SUMS.sig is no OpenSSH signature: release again "
                          "with SIGNING_KEY=") from None
    line = os.path.join(publication.work, "allowed_signers")
    with open(line, "w", encoding="ascii") as written:
        written.write('%s namespaces="file" %s %s\n' % (
            SIGNER, key_type, base64.b64encode(key).decode("ascii")))
    with open(os.path.join(release, "SHA256SUMS"), "rb") as sums:
        verified = query(["ssh-keygen", "-Y", "verify", "-f", line, "-I", SIGNER, "-n", "file",
                          "-s", signature], stdin=sums.read())
    if verified.returncode != 0:
        raise Refused("RELEASE: SHA256SUMS.sig does not sign its SHA256SUMS (%s): the folder "
                      "was changed since it was released: release again" % last_line(verified))
    return line


def run(publication):
    signer = publication.signer = Signer(publication)
    settings = publication.settings
    signer.load_openpgp(settings.openpgp_key, publication.release_time,
                        settings.openpgp_passphrase_file, settings.users_gnupg_home)
    held = {key.fingerprint for key in signer.openpgp_keys}
    listed = openpgp.shown_keys(openpgp.home(publication.work, "gnupg-keyring"),
                                publication.keyring) or []
    if held != {key.fingerprint for key in listed}:
        raise Refused("the release's keyring holds other keys than OPENPGP_KEY: the release was "
                      "signed by another key")
    publication.allowed_signers = allowed_signers(publication)


def own(publication):
    """OPENPGP_KEY's keys, and their public keys as the keyring that what
    is served is read with."""
    signer = publication.signer = Signer(publication)
    settings = publication.settings
    signer.load_openpgp(settings.openpgp_key, int(time.time()), settings.openpgp_passphrase_file,
                        settings.users_gnupg_home)
    binary, _ = signer.public_keys()
    publication.keyring = os.path.join(publication.work, "openpgp-keys.gpg")
    with open(publication.keyring, "wb") as keyring:
        keyring.write(binary)
