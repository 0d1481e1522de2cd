"""OpenPGP as the release programs use it through GnuPG, said once: the
GnuPG homes of their own, what gpg's --with-colons listings say of keys,
and what gpgv says of signatures. The user's own GnuPG home is never
read or changed."""

import os
import re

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


def fingerprints(text):
    """The fingerprints `text` names (40 hex digits each, separated by
    commas), in capitals as gpg lists them; [] when it is anything else,
    such as the name of a key file."""
    named = [word.strip() for word in (text or "").split(",")]
    if not all(re.fullmatch(r"[0-9A-Fa-f]{40}", word) for word in named):
        return []
    return list(dict.fromkeys(word.upper() for word in named))


class Key:
    """A key of a --with-colons listing: its fingerprint and first user ID,
    when it was made and expires (None: never), whether it can sign and is
    revoked, the (made, expires) of each signing subkey that is not
    revoked, and every subkey's fingerprint."""

    def __init__(self, fields):
        self.created, self.expires = int(fields[5]), int(fields[6]) if fields[6] else None
        self.can_sign = "S" in fields[11]
        self.revoked = fields[1] == "r"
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
            if "s" in fields[11] and fields[1] != "r":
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
    """The words of gpg's or gpgv's --status-fd lines, after "[GNUPG:]"."""
    return [line.split()[1:] for line in output.decode(errors="replace").splitlines()
            if line.startswith("[GNUPG:] ")]


class Verdict:
    """Whether the signatures of a file are `good`, and when not, `why`
    (None: no signature by the keys at all)."""

    def __init__(self, good, why=None, signers=(), others=False):
        self.good, self.why = good, why
        self.signers = frozenset(signers)  # the primary keys of the good signatures
        self.others = others  # whether keys not in the keyring signed too

    @classmethod
    def of_status(cls, said):
        """gpgv's status lines (their words after "[GNUPG:]"): good when at
        least one signature is good and none is bad, as apt and dnf take a
        file that keys in change sign twice. A signature whose key is
        revoked, or has expired by now, is not good: gpgv says REVKEYSIG or
        EXPKEYSIG for it, and VALIDSIG all the same."""
        keywords = [words[:1] for words in said]
        if ["GOODSIG"] in keywords and ["BADSIG"] not in keywords:
            # VALIDSIG ends with the primary key's fingerprint; one follows
            # each GOODSIG.
            return cls(True, signers=[words[-1] for index, words in enumerate(said)
                                      if words[:1] == ["VALIDSIG"] and index and
                                      said[index - 1][:1] == ["GOODSIG"]],
                       others=["ERRSIG"] in keywords)
        why = None
        for words in said:
            key = "%s (%s)" % (words[1], " ".join(words[2:])) if len(words) > 2 else \
                " ".join(words[1:])
            if words[:1] == ["BADSIG"]:
                return cls(False, "a signature by %s does not match it" % key)
            if words[:1] in (["REVKEYSIG"], ["EXPKEYSIG"]):
                why = why or "signed by %s key, %s" % (
                    "a revoked" if words[0] == "REVKEYSIG" else "an expired", key)
        return cls(False, why)


def unusable_keys(listing, now):
    """{long key ID: "revoked" or "expired"} of the keys and subkeys of a
    --with-colons listing that no signature may be taken from at `now`."""
    found = {}
    for line in listing.decode("utf-8", "replace").splitlines():
        fields = line.split(":")
        if fields[0] in ("pub", "sub", "sec", "ssb") and len(fields) > 6:
            if fields[1] == "r":
                found[fields[4]] = "revoked"
            elif fields[1] == "e" or (fields[6] and int(fields[6]) <= now):
                found[fields[4]] = "expired"
    return found


def signed_by(keyring, *files, output=None):
    """The Verdict on OpenPGP signatures `files` (a signed file, or a
    detached signature and what it signs) by the keys of `keyring`
    (binary). (gpgv's status is 2 when it lacks one of the keys, whatever
    the other.) `output`: where the signed text goes."""
    written = ["--output", output] if output else []
    checked = query(["gpgv", "--status-fd", "1", "--keyring", os.path.abspath(keyring),
                     *written, *files])
    return Verdict.of_status(status(checked.stdout))
