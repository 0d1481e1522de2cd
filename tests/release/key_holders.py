"""Where release managers keep their keys, made for a test in folders of
its own: a SoftHSM2 token holding the Authenticode key, a GnuPG home whose
agent holds the OpenPGP key's passphrase, an ssh-agent holding the SSH
key; and a record of the command lines the signing tools are started
with."""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import tempfile

from releasing import gpg

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN = "quorvane-release"
KEY_OBJECT = "authenticode"
# The tools that are given keys, PINs or passphrases.
SIGNING_TOOLS = ("osslsigncode", "gpg", "rpmsign", "ssh-keygen", "openssl")


def private_file(path, text):
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w", encoding="utf-8") as written:
        written.write(text)
    return path


class Token:
    """A SoftHSM2 token in `folder`, its own configuration named by
    SOFTHSM2_CONF, holding the RSA key of the PEM file `key` under the
    object label KEY_OBJECT; its user PIN is `pin`, in a file."""

    def __init__(self, folder, key, pin):
        self.folder = folder
        tokens = os.path.join(folder, "tokens")
        os.makedirs(tokens, exist_ok=True)
        self.conf = os.path.join(folder, "softhsm2.conf")
        with open(self.conf, "w", encoding="ascii") as conf:
            conf.write("directories.tokendir = %s\nobjectstore.backend = file\n"
                       "log.level = ERROR\nslots.removable = false\n" % tokens)
        self.module, self.pin = SOFTHSM_MODULE, pin
        self.pin_file = private_file(os.path.join(folder, "pin"), pin)
        self.uri = "pkcs11:token=%s;object=%s;type=private" % (TOKEN, KEY_OBJECT)
        self.util("--init-token", "--free", "--label", TOKEN, "--pin", pin, "--so-pin",
                  "so-" + pin)
        self.util("--import", key, "--token", TOKEN, "--label", KEY_OBJECT, "--id", "01",
                  "--pin", pin)

    @property
    def environment(self):
        return {"SOFTHSM2_CONF": self.conf}

    def util(self, *arguments):
        subprocess.run(["softhsm2-util", *arguments], check=True, capture_output=True,
                       env={**os.environ, **self.environment}, stdin=subprocess.DEVNULL)

    def arguments(self, certificate, pin_file=True):
        """make release's arguments that sign the Windows files through it
        (without `pin_file`, QUORVANE_AUTHENTICODE_PIN must give the PIN)."""
        return ["AUTHENTICODE_KEY=" + self.uri, "AUTHENTICODE_CERTIFICATE=" + certificate,
                "PKCS11_MODULE=" + self.module,
                *(["AUTHENTICODE_PIN_FILE=" + self.pin_file] if pin_file else [])]


def certificate_chain(path, certificate, authority):
    """The code-signing certificate, then its authority's, in one PEM file,
    as a token's key is given with them."""
    with open(path, "wb") as pem:
        for name in (certificate, authority):
            with open(name, "rb") as written:
                pem.write(written.read())
    return path


def secret_keys(home):
    """The fingerprints of the secret keys of the GnuPG home `home`."""
    listed = gpg(home, "--with-colons", "--list-secret-keys").decode()
    return re.findall(r"^sec:.*\nfpr:+([0-9A-F]{40}):", listed, re.MULTILINE)


def keygrips(home):
    listed = gpg(home, "--with-colons", "--with-keygrip", "--list-secret-keys").decode()
    return re.findall(r"^grp:+([0-9A-F]{40}):", listed, re.MULTILINE)


def release_managers_home(test=None):
    """A fresh folder for a GnuPG home that plays the release manager's, at
    a short path: gpg-agent puts its sockets in the home where there is no
    /run/user/<uid> (a user who is not root, often), and a socket's path
    may be no longer than 107 bytes. Given `test`, it goes after the test,
    its agent stopped first."""
    home = tempfile.mkdtemp(prefix="gnupg-")
    if test is not None:
        test.addCleanup(shutil.rmtree, home, ignore_errors=True)
        test.addCleanup(stop_agent, home)
    return home


def held_openpgp_key(home, key_file, passphrase):
    """The release manager's own GnuPG home `home`: the secret key of
    `key_file` imported and given `passphrase`, which its agent holds
    (preset, as a build machine's would be). Its agent has no pinentry:
    no person is here to ask. Returns the (first) key's fingerprint."""
    os.makedirs(home, 0o700, exist_ok=True)
    with open(os.path.join(home, "gpg-agent.conf"), "w", encoding="ascii") as conf:
        conf.write("allow-preset-passphrase\npinentry-program /bin/false\n")
    gpg(home, "--import", key_file)
    for fingerprint in secret_keys(home):
        gpg(home, "--pinentry-mode", "loopback", "--passphrase-fd", "0", "--passwd",
            fingerprint, input=passphrase.encode())
    preset_passphrase(home, passphrase)
    return secret_keys(home)[0]


def preset_passphrase(home, passphrase):
    for keygrip in keygrips(home):
        subprocess.run(["/usr/lib/gnupg/gpg-preset-passphrase", "--preset", keygrip],
                       input=passphrase.encode(), check=True, capture_output=True,
                       env={**os.environ, "GNUPGHOME": home})


def stop_agent(home):
    """Stops the agent of `home`: what it held is forgotten."""
    subprocess.run(["gpgconf", "--kill", "gpg-agent"], env={**os.environ, "GNUPGHOME": home},
                   capture_output=True, check=False)


def home_state(home):
    """What of a GnuPG home must never change: its keys and trust
    database, each file by its bytes and change time."""
    state = {}
    for folder, _, names in os.walk(home):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, home)
            if relative.startswith(("pubring", "trustdb", "private-keys-v1.d",
                                    "openpgp-revocs.d")):
                with open(path, "rb") as data:
                    state[relative] = (data.read(), os.stat(path).st_ctime_ns)
    return state


@contextlib.contextmanager
def ssh_agent(key=None):
    """An ssh-agent of its own holding the OpenSSH private key `key` (or
    none); yields the environment that reaches it."""
    # At a short path, as the GnuPG homes' (release_managers_home).
    socket = os.path.join(tempfile.mkdtemp(prefix="ssh-agent-"), "socket")
    started = subprocess.run(["ssh-agent", "-s", "-a", socket], capture_output=True, text=True,
                             check=True, stdin=subprocess.DEVNULL)
    pid = int(re.search(r"SSH_AGENT_PID=([0-9]+)", started.stdout).group(1))
    environment = {"SSH_AUTH_SOCK": socket}
    try:
        if key:
            subprocess.run(["ssh-add", "-q", key], check=True, capture_output=True,
                           env={**os.environ, **environment}, stdin=subprocess.DEVNULL)
        yield environment
    finally:
        os.kill(pid, signal.SIGTERM)
        shutil.rmtree(os.path.dirname(socket), ignore_errors=True)


class CommandLines:
    """Wrappers of the signing tools, first on PATH, that write down each
    command line before they start the tool."""

    def __init__(self, folder):
        self.folder = os.path.join(folder, "wrappers")
        os.makedirs(self.folder, exist_ok=True)
        self.record = os.path.join(folder, "command-lines")
        for name in SIGNING_TOOLS:
            real = shutil.which(name)
            if real is None:
                continue
            wrapper = os.path.join(self.folder, name)
            with open(wrapper, "w", encoding="utf-8") as script:
                script.write("#!/bin/sh\n{ printf '%%s\\0' \"$0\" \"$@\"; printf '\\n'; } >>'%s'\n"
                             "exec '%s' \"$@\"\n" % (self.record, real))
            os.chmod(wrapper, 0o755)

    @property
    def environment(self):
        return {"PATH": self.folder + os.pathsep + os.environ.get("PATH", "")}


def recorded_command_lines(record):
    """The command lines of a CommandLines record: each a list of bytes."""
    if not os.path.exists(record):
        return []
    with open(record, "rb") as written:
        return [entry.split(b"\0")[:-1] for entry in written.read().split(b"\0\n") if entry]



@contextlib.contextmanager
def environment(variables):
    """`variables` set in this process's environment, as before after."""
    before = {name: os.environ.get(name) for name in variables}
    os.environ.update(variables)
    try:
        yield
    finally:
        for name, value in before.items():
            if value is None:
                del os.environ[name]
            else:
                os.environ[name] = value
