"""OpenPGP as the release programs use it through GnuPG, said once: the
GnuPG homes of their own, what gpg's --with-colons listings say of keys,
and what gpgv says of signatures. The user's own GnuPG home is never
read or changed."""

import os

from tool import query


def home(parent, name="gnupg"):
    """A GnuPG home of the program's own, in `parent` (its temporary
    folder): made once, private, and named to every gpg with --homedir."""
    folder = os.path.join(parent, name)
    os.makedirs(folder, 0o700, exist_ok=True)
    return folder


def gpg(gnupg_home, *arguments):
    """gpg in `gnupg_home`, without a terminal; a list for tool.run."""
    return ["gpg", "--batch", "--no-tty", "--homedir", gnupg_home, *arguments]


class Key:
    """A key of a --with-colons listing: its fingerprint and first user ID,
    when it was made and expires (None: never), whether it can sign, the
    (made, expires) of each signing subkey and every subkey's fingerprint."""

    def __init__(self, fields):
        self.created, self.expires = int(fields[5]), int(fields[6]) if fields[6] else None
        self.can_sign = "S" in fields[11]
        self.fingerprint, self.user_id = None, ""
        self.subkeys = []  # (made, expires) of each signing subkey
        self.subkey_fingerprints = []

    @property
    def signs_from(self):
        """When its newest signing key was made: no signature may be older."""
        return max([self.created, *(made for made, _ in self.subkeys)])

    @property
    def signs_until(self):
        if self.subkeys:
            lasting = [until for _, until in self.subkeys]
            latest = None if None in lasting else max(lasting)
            return min((until for until in (self.expires, latest) if until), default=None)
        return self.expires

    @property
    def name(self):
        return "%s (%s)" % (self.fingerprint, self.user_id) if self.user_id else self.fingerprint


def keys(listing):
    """The keys of a --with-colons listing (of secret keys, `sec`, or of
    public ones, `pub`), in its order."""
    found, last = [], None
    for line in listing.decode("utf-8", "replace").splitlines():
        fields = line.split(":")
        if fields[0] in ("sec", "pub"):
            found.append(Key(fields))
            last = "primary"
        elif fields[0] in ("ssb", "sub") and found:
            last = "subkey"
            if "s" in fields[11]:
                found[-1].subkeys.append((int(fields[5]), int(fields[6]) if fields[6] else None))
        elif fields[0] == "fpr" and found:
            if last == "primary" and found[-1].fingerprint is None:
                found[-1].fingerprint = fields[9]
            elif last == "subkey":
                found[-1].subkey_fingerprints.append(fields[9])
            last = None
        elif fields[0] == "uid" and found and not found[-1].user_id:
            found[-1].user_id = fields[9].replace("\\x3a", ":")
    return found


def shown_keys(gnupg_home, key_file=None, data=None):
    """The public keys of a key file, or of `data` (bytes), as gpg
    --show-keys lists them without importing them; None when gpg cannot
    read them."""
    command = gpg(gnupg_home, "--with-colons", "--show-keys", *([key_file] if key_file else []))
    shown = query(command, stdin=data)
    return keys(shown.stdout) if shown.returncode == 0 else None


def status(output):
    """The keywords of gpg's or gpgv's --status-fd lines."""
    return [line.split()[1:2] for line in output.decode(errors="replace").splitlines()
            if line.startswith("[GNUPG:] ")]


def signed_by(keyring, *files, output=None):
    """Whether OpenPGP signatures `files` (a signed file, or a detached
    signature and what it signs) are good by a key of `keyring` (binary):
    at least one good signature and no bad one, as apt and dnf take a file
    that keys in change sign twice. (gpgv's status is 2 when it lacks one
    of the keys, whatever the other.) `output`: where the signed text goes."""
    written = ["--output", output] if output else []
    checked = query(["gpgv", "--status-fd", "1", "--keyring", os.path.abspath(keyring),
                     *written, *files])
    said = status(checked.stdout)
    return ["VALIDSIG"] in said and ["BADSIG"] not in said
