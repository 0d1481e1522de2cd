#!/usr/bin/env python3
"""Checks a published release, as downloaded, against its tag: make
verify-release RELEASE=<folder> [ALLOWED_SIGNERS=<file>] [KEYRING=<file>].

  verify_release.py RELEASE [ALLOWED_SIGNERS [KEYRING]]   ("" for none)

RELEASE holds some or all of the release's files, SHA256SUMS at least, laid
out as SHA256SUMS names them (releases/<version>/ serves those without a
folder); the ALLOWED_SIGNERS and KEYRING given may be kept there too, and
are passed over unless they are files of the release, byte for byte. The
version comes from the SBOM's name in SHA256SUMS; its tag, v<version>,
must be in this clone. The tag is released again, without keys, in a
fresh worktree under build/verify-release/, packing the download's
signed files wherever they are the rebuilt ones but for their
signatures. Then, a line per file:

  same                          byte for byte the rebuilt file
  same but for its signatures   the rebuilt one once its signatures are
                                taken off, or it is a signature or key
  DIFFERENT                     with diffoscope's summary where it is there
  NOT FROM THIS RELEASE         the rebuild makes no such file

Every downloaded file must be in SHA256SUMS with its checksum; with
ALLOWED_SIGNERS, SHA256SUMS.sig must verify, and with KEYRING (the archive
keyring) the repositories' signatures and the .rpm files' must too. Exit
status 0 only when every file is the same. Nothing from the download is
run: it is only read, by Python and by the formats' own tools.
"""

import os
import re
import shutil
import sys
import tempfile
import zipfile

sys.dont_write_bytecode = True  # no __pycache__ in the tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))

# pylint: disable=wrong-import-position
import dist_names  # noqa: E402
import openpgp  # noqa: E402
import signatures  # noqa: E402
import targets  # noqa: E402
import tool  # noqa: E402
from checksums import files_under, read as checksums, sha256  # noqa: E402
from context import TREE, Program, main  # noqa: E402
from repository_layout import APT, ARMORED_KEYRING, KEYRING, YUM  # noqa: E402
from settings import VerifySettings  # noqa: E402
from tool import Refused, last_line, query  # noqa: E402

# Files that are a signature or a key and nothing else, which no rebuild
# without keys makes: by path, and by name in any channel's repository.
SIGNATURE_FILES = {"SHA256SUMS.sig", KEYRING, ARMORED_KEYRING}
REPOSITORY_SIGNATURES = ("Release.gpg", "repomd.xml.asc")
# What carries signatures, or packs or lists a file that does.
SIGNED_OR_PACKING = (".msi", ".rpm", ".zip", ".cdx.json")
SAME, SIGNED, DIFFERENT, FOREIGN = ("same", "same but for its signatures", "DIFFERENT",
                                    "NOT FROM THIS RELEASE")


def summary(downloaded, rebuilt):
    """What diffoscope says is different, in a few lines, if it is here.
    Without disassembly: of a static executable it is most of diffoscope's
    time, and comes far below the lines shown."""
    if not shutil.which("diffoscope"):
        return ""
    shown = query(["diffoscope", "--text", "-", "--max-text-report-size", "4000",
                   "--exclude-command", "^objdump", downloaded, rebuilt], timeout=600)
    lines = shown.stdout.decode(errors="replace").splitlines()[:12]
    return "".join("\n    " + line for line in lines)


def clear_text(path):
    """The text an OpenPGP cleartext signature signs (RFC 4880 7.1)."""
    with open(path, "rb") as signed:
        data = signed.read()
    match = re.match(rb"-----BEGIN PGP SIGNED MESSAGE-----\n(?:[^\n]+\n)*\n(.*?)\n"
                     rb"-----BEGIN PGP SIGNATURE-----\n", data, re.DOTALL)
    if not match:
        return None
    return re.sub(rb"^- ", b"", match.group(1), flags=re.MULTILINE) + b"\n"


# A line of an allowed_signers file (ssh-keygen(1)): principals, options
# perhaps, then a public key.
SIGNER_KEY = re.compile(r"\s(ssh-ed25519|ssh-rsa|ecdsa-sha2-nistp[0-9]+|sk-[a-z0-9@.-]+)\s+"
                        r"[A-Za-z0-9+/]{16,}={0,2}(\s|$)")


def lists_signers(path):
    with open(path, encoding="utf-8", errors="replace") as listed:
        return any(SIGNER_KEY.search(line) for line in listed
                   if line.strip() and not line.lstrip().startswith("#"))


class Verifier:
    def __init__(self, release, allowed_signers, keyring, work):
        self.release, self.allowed_signers, self.work = release, allowed_signers, work
        self.signed_by = None  # the principal whose key SHA256SUMS.sig verifies with
        self.home = openpgp.home(work)
        # An ALLOWED_SIGNERS that names no key would make SHA256SUMS.sig
        # DIFFERENT after the rebuild's minutes: it stops the check here.
        if allowed_signers and not lists_signers(allowed_signers):
            raise Refused("ALLOWED_SIGNERS=%s lists no signer's key: give an allowed_signers "
                          "file (principal, then the public key)" % allowed_signers)
        self.keyring = None
        if keyring:
            # gpgv takes a binary keyring; dnf's is armored. One that holds
            # no key stops the check here, before the rebuild's minutes.
            with open(keyring, "rb") as given:
                key = given.read()
            if key.startswith(b"-----BEGIN"):
                key = query(openpgp.gpg(self.home, "--dearmor"), stdin=key).stdout
            if not key or not openpgp.shown_keys(self.home, data=key):
                raise Refused("KEYRING=%s is no OpenPGP keyring: gpg finds no key in it" % keyring)
            self.keyring = os.path.join(work, "keyring.gpg")
            with open(self.keyring, "wb") as binary:
                binary.write(key)

    def gpgv(self, *files):
        return openpgp.signed_by(self.keyring, *files)

    def signature_file(self, name):
        """A file that is a signature or a key: checked when its key is given."""
        path = os.path.join(self.release, name)
        if name == "SHA256SUMS.sig":
            if not self.allowed_signers:
                return SIGNED + " (not checked: no ALLOWED_SIGNERS given)"
            principals = query(["ssh-keygen", "-Y", "find-principals", "-f",
                                self.allowed_signers, "-s", path]).stdout.decode().split()
            with open(os.path.join(self.release, "SHA256SUMS"), "rb") as sums:
                good = principals and query(
                    ["ssh-keygen", "-Y", "verify", "-f", self.allowed_signers, "-I",
                     principals[0], "-n", "file", "-s", path], stdin=sums.read()).returncode == 0
            if not good:
                return DIFFERENT + ": not signed by ALLOWED_SIGNERS"
            self.signed_by = principals[0]
            return SIGNED
        if not self.keyring:
            return SIGNED + " (not checked: no KEYRING given)"
        if name in (KEYRING, ARMORED_KEYRING):
            fingerprints = [{fingerprint for key in openpgp.shown_keys(self.home, keys) or ()
                             for fingerprint in (key.fingerprint, *key.subkey_fingerprints)}
                            for keys in (path, self.keyring)]
            return SIGNED if fingerprints[0] and fingerprints[0] == fingerprints[1] \
                else DIFFERENT + ": not the KEYRING's key"
        signed = os.path.join(self.release, name[:-len(".gpg" if name.endswith(".gpg")
                                                      else ".asc")])
        if not os.path.isfile(signed):
            return SIGNED + " (not checked: what it signs was not downloaded)"
        verdict = self.gpgv(path, signed)
        if verdict.good:
            return SIGNED
        return DIFFERENT + ": " + (verdict.why or "not signed by KEYRING")

    def signed_rpm(self, path):
        """With KEYRING, a signed .rpm's signature must verify: its Verdict."""
        return signatures.rpm_signed_by(path, self.keyring) if self.keyring else \
            openpgp.Verdict(True)

    def verdict(self, name, rebuilt_dist, listed):
        path = os.path.join(self.release, name)
        if name != "SHA256SUMS.sig":
            if name not in listed:
                return DIFFERENT + ": not in SHA256SUMS"
            if sha256(path) != listed[name]:
                return DIFFERENT + ": not the file SHA256SUMS lists"
        if is_signature(name):
            return self.signature_file(name)
        rebuilt = os.path.join(rebuilt_dist, name)
        if is_in_release(name):
            release_file = os.path.join(os.path.dirname(rebuilt), "Release")
            if not os.path.isfile(release_file):
                return FOREIGN
            with open(release_file, "rb") as release:
                if clear_text(path) != release.read():
                    return DIFFERENT + ": what it signs is not the rebuilt Release"
            if self.keyring:
                verdict = self.gpgv(path)
                if not verdict.good:
                    return DIFFERENT + ": " + (verdict.why or "not signed by KEYRING")
            return SIGNED
        if not os.path.isfile(rebuilt):
            return FOREIGN
        if signatures.same(path, rebuilt):
            if not signatures.carries(path):
                return SAME if sha256(path) == sha256(rebuilt) else \
                    DIFFERENT + summary(path, rebuilt)
            if name.endswith(".rpm"):
                verdict = self.signed_rpm(path)
                if not verdict.good:
                    return DIFFERENT + ": " + (verdict.why or "its signature is not KEYRING's")
            return SIGNED
        return DIFFERENT + summary(path, rebuilt)

    def checksums_verdict(self, listed, rebuilt_listed, verdicts):
        """SHA256SUMS: every line the rebuild's, but for signatures and keys,
        for files that carry signatures, and for what packs or lists those
        when they were not downloaded (it cannot be rebuilt without them)."""
        unchecked = []
        for name, checksum in listed.items():
            if is_signature(name) or is_in_release(name):
                continue
            if rebuilt_listed.get(name) == checksum or verdicts.get(name) == SIGNED:
                continue
            if name not in verdicts and signed_or_packing(name):
                unchecked.append(name)
                continue
            return DIFFERENT + ": lists %s other than the rebuild" % name
        # The YUM metadata's names hold its checksums.
        missing = sorted(name for name in set(rebuilt_listed) - set(listed)
                         if not (unchecked and signed_or_packing(name)))
        if missing:
            return DIFFERENT + ": lists no " + ", ".join(missing)
        if unchecked:
            return SIGNED + " (not checked, as they were not downloaded: %s)" \
                % ", ".join(sorted(unchecked))
        return SIGNED if set(listed) - set(rebuilt_listed) else SAME


def is_signature(name):
    return name in SIGNATURE_FILES or (name.startswith((APT + "/", YUM + "/"))
                                       and os.path.basename(name) in REPOSITORY_SIGNATURES)


def is_in_release(name):
    return name.startswith(APT + "/") and os.path.basename(name) == "InRelease"


def signed_or_packing(name):
    """Whether a file carries signatures, or packs or lists one that does:
    the keyring package packs the published keys, which a rebuild has only
    from the download, and the indexes list the packages."""
    return name.endswith(SIGNED_OR_PACKING) or name.startswith((YUM + "/", APT + "/dists/")) \
        or "quorvane-archive-keyring" in name


def version_of(listed):
    version = dist_names.version_of(listed)
    if version is None:
        raise Refused("cannot tell the version: SHA256SUMS lists no "
                      "quorvane-agent-<version>.cdx.json")
    return version


def executable_from_msi(installer, executable, adopted):
    """The executable an .msi installs, when only the .msi was downloaded;
    unpacked only if every path in it stays inside the folder."""
    name = os.path.basename(installer)
    listed = query(["msiextract", "--list", installer])
    if listed.returncode != 0:
        raise Refused("cannot list the files of %s: %s" % (name, last_line(listed)))
    paths = [path for path in listed.stdout.decode(errors="replace").split("\n") if path]
    if any(os.path.isabs(path) or ".." in path.split("/") for path in paths):
        raise Refused("%s installs files outside its folder; it is not unpacked" % name)
    with tempfile.TemporaryDirectory() as unpacked:
        extracted = query(["msiextract", "-C", unpacked, installer])
        if extracted.returncode != 0:
            raise Refused("cannot unpack %s: %s" % (name, last_line(extracted)))
        for path in paths:
            if os.path.basename(path) == executable and \
                    os.path.isfile(os.path.join(unpacked, path)):
                shutil.copyfile(os.path.join(unpacked, path), adopted)
                return
    raise Refused("%s holds no %s" % (name, executable))


def adopt_signed(release, listed, version, adopt):
    """The download's signed files, where the rebuild looks for them: those
    that are the files SHA256SUMS lists (any other is DIFFERENT whatever
    the rebuild). A file that cannot be taken out of what packs it stops the
    check: the rebuild would pack the unsigned one, and call every file that
    packs it DIFFERENT."""
    def downloaded(name):
        path = os.path.join(release, name)
        return os.path.isfile(path) and name in listed and sha256(path) == listed[name]

    for row in targets.targets():
        if not row.is_windows:
            continue
        adopted = os.path.join(adopt, row.preset, row.executable)
        os.makedirs(os.path.dirname(adopted))
        archive_name = dist_names.archive(version, row)
        installer_name = dist_names.installer(version, row)
        archive = os.path.join(release, archive_name)
        installer = os.path.join(release, installer_name)
        if downloaded(archive_name):
            try:
                with zipfile.ZipFile(archive) as packed:
                    data = packed.read(row.executable)
            except (zipfile.BadZipFile, KeyError, OSError) as failure:
                raise Refused("cannot take %s out of %s: %s" % (
                    row.executable, os.path.basename(archive), failure)) from None
            with open(adopted, "wb") as out:
                out.write(data)
        elif downloaded(installer_name):
            executable_from_msi(installer, row.executable, adopted)
    for name in listed:
        if name.endswith(".rpm") and downloaded(name):
            shutil.copyfile(os.path.join(release, name),
                            os.path.join(adopt, os.path.basename(name)))
    # The keyring package is made from the public keys, which the rebuild
    # has no other way to know.
    if downloaded(KEYRING):
        shutil.copyfile(os.path.join(release, KEYRING), os.path.join(adopt, KEYRING))


def reusable(worktree, tag):
    """Whether the worktree of an earlier check can be built in again: a
    worktree of this clone, at the tag's commit, with nothing changed or
    added but what the build ignores (its build/ and dist/), so that a
    second check is as quick as a build with nothing to do."""
    if not os.path.isdir(worktree):
        return False
    at = [query(["git", "-C", folder, "rev-parse", "--verify", "-q", revision]).stdout.strip()
          for folder, revision in ((worktree, "HEAD^{commit}"),
                                   (TREE, "refs/tags/%s^{commit}" % tag))]
    top = query(["git", "-C", worktree, "rev-parse", "--show-toplevel"]).stdout.strip()
    changed = query(["git", "-C", worktree, "status", "--porcelain", "--untracked-files=all"])
    return (at[0] != b"" and at[0] == at[1] and os.path.realpath(os.fsdecode(top)) ==
            os.path.realpath(worktree) and changed.returncode == 0 and changed.stdout == b"")


def rebuild(version, adopt, repositories):
    """make release of the tag v<version> in a fresh worktree; its dist/."""
    tag = "v" + version
    worktree = os.path.join(TREE, "build", "verify-release", version)
    if not reusable(worktree, tag):
        if os.path.exists(worktree):
            query(["git", "-C", TREE, "worktree", "remove", "--force", worktree])
            shutil.rmtree(worktree, ignore_errors=True)
        query(["git", "-C", TREE, "worktree", "prune"])
        added = query(["git", "-C", TREE, "worktree", "add", "--detach", worktree, tag])
        if added.returncode != 0:
            raise Refused("cannot check out %s: %s" % (tag, last_line(added)))
    # No keys, and nothing of the caller's make or release settings.
    environment = {k: v for k, v in os.environ.items()
                   if not k.startswith("QUORVANE_") and k not in (
                       "MAKEFLAGS", "MFLAGS", "MAKELEVEL", "SOURCE_DATE_EPOCH", "GNUPGHOME")}
    environment["QUORVANE_ADOPT_SIGNED"] = adopt
    if repositories:
        environment["QUORVANE_UNSIGNED_REPOSITORIES"] = "1"
    log = os.path.join(TREE, "build", "verify-release", version + ".log")
    os.makedirs(os.path.dirname(log), exist_ok=True)
    with open(log, "wb"):
        pass
    # The version verified, not the highest tag of its commit: a release
    # candidate's commit carries its release's tag too.
    made = tool.run(["make", "--no-print-directory", "release", "VERSION=" + version], log,
                    "the rebuild", cwd=worktree, env=environment, check=False)
    if made.returncode != 0:
        raise Refused("the rebuild of %s failed; log: %s" % (tag, log))
    check_adopted(adopt, worktree, log)
    return os.path.join(worktree, "dist")


def check_adopted(adopt, worktree, log):
    """Each signed file of the download that is the rebuilt one with
    signatures added must be what the rebuild packed; one it left out would
    make every file that packs it DIFFERENT for no fault of the download."""
    for row in targets.targets():
        signed = os.path.join(adopt, row.preset, row.executable)
        if os.path.isfile(signed):
            left_out(signed, os.path.join(worktree, "build", "release-" + row.preset,
                                          row.executable), log)
    for name in os.listdir(adopt):
        if name.endswith(".rpm"):
            left_out(os.path.join(adopt, name), os.path.join(worktree, "dist", name), log)


def left_out(signed, rebuilt, log):
    if not os.path.isfile(rebuilt) or sha256(signed) == sha256(rebuilt):
        return
    try:
        adoptable = signatures.same(signed, rebuilt)
    except signatures.Unchecked as failure:
        raise Refused("cannot compare %s with the rebuild: %s"
                      % (os.path.basename(signed), failure)) from None
    if adoptable:
        raise Refused("the rebuild did not take the download's signed %s; log: %s"
                      % (os.path.basename(signed), log))


class Verification(Program):
    """What the stages of a check share: what it is given, the download's
    signed files set aside, the rebuild, and a verdict a file."""

    COMMAND = "make verify-release"
    AFTER_STOP = "run make verify-release again"

    def __init__(self, settings, work):
        super().__init__(settings, work, os.path.join(TREE, "build", "verify-release.log"))
        self.release = settings.release
        self.version = self.listed = self.verifier = None
        self.adopt = os.path.join(work, "signed")
        self.rebuilt = None  # the rebuild's dist/
        self.verdicts = {}


def given(check):
    """The download's version and its tag, and the keys to check it with:
    what cannot be used stops the check before the rebuild."""
    release, settings = check.release, check.settings
    check.listed = checksums(os.path.join(release, "SHA256SUMS"))
    check.version = version_of(check.listed)
    tag = "v" + check.version
    if query(["git", "-C", TREE, "rev-parse", "-q", "--verify",
              "refs/tags/%s^{commit}" % tag]).returncode != 0:
        raise Refused("this clone has no tag %s; fetch it (git fetch --tags) and run again" % tag)
    check.verifier = Verifier(release, settings.allowed_signers, settings.keyring, check.work)


def set_aside(check):
    os.makedirs(check.adopt)
    adopt_signed(check.release, check.listed, check.version, check.adopt)


def rebuilt(check):
    repositories = any(name.startswith((APT + "/", YUM + "/")) for name in check.listed)
    check.rebuilt = rebuild(check.version, check.adopt, repositories)


def users_own(check):
    """The paths, in the download folder, of the ALLOWED_SIGNERS and
    KEYRING given that are kept there and are no file of the release (not
    in SHA256SUMS with those bytes): the user's own trust, which is not
    judged as the release's."""
    own = set()
    for given in (check.settings.allowed_signers, check.settings.keyring):
        if given:
            path = os.path.relpath(os.path.realpath(given), os.path.realpath(check.release))
            if not path.startswith(os.pardir + os.sep) and \
                    check.listed.get(path) != sha256(given):
                own.add(path)
    return own


def compare(check):
    rebuilt_listed = checksums(os.path.join(check.rebuilt, "SHA256SUMS"))
    own = users_own(check)
    try:
        check.verdicts = {name: check.verifier.verdict(name, check.rebuilt, check.listed)
                          for name in files_under(check.release)
                          if name != "SHA256SUMS" and name not in own}
    except signatures.Unchecked as failure:
        raise Refused("cannot compare a file with the rebuild: %s" % failure)
    check.verdicts["SHA256SUMS"] = check.verifier.checksums_verdict(
        check.listed, rebuilt_listed, check.verdicts)


def report(check):
    for name in sorted(check.verdicts):
        print("%s: %s" % (name, check.verdicts[name]))
    for name in sorted(users_own(check)):
        check.say("%s: passed over: it is the ALLOWED_SIGNERS or KEYRING given, not a file "
                  "of the release" % name)
    if check.verifier.signed_by:
        check.say("SHA256SUMS.sig checked: SHA256SUMS is signed by %s, as ALLOWED_SIGNERS=%s "
                  "lists" % (check.verifier.signed_by, check.settings.allowed_signers))
    # SIGNED starts with SAME too.
    if not all(verdict.startswith(SAME) for verdict in check.verdicts.values()):
        check.exit_status = 1


STAGES = (
    ("what the check is given", given),
    ("the download's signed files, set aside for the rebuild", set_aside),
    ("the tag, released again without keys", rebuilt),
    ("each downloaded file against the rebuild", compare),
    ("a line a file", report),
)


if __name__ == "__main__":
    if not 2 <= len(sys.argv) <= 4:
        sys.exit(__doc__)
    # The user's umask stays: the rebuild's worktree is checked out with
    # it, and the release must not depend on it.
    sys.exit(main(lambda work: Verification(VerifySettings(*sys.argv[1:]), work), STAGES,
                  "quorvane-verify-",
                  umask=None))
