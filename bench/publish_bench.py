#!/usr/bin/env python3
"""make bench-publish: what one more `make publish` costs against a
destination that serves N releases of history (N = 1, 10, 100), over ssh
from an sshd on 127.0.0.1, served by nginx, and to a bucket of an S3
store (Ceph's RADOS Gateway, on 127.0.0.1); and what each machine pays to
follow it, from nginx's access log. It measures; it asserts nothing.

The history is made cheaply: every release is the agent's 16 packages (a
.deb and an .rpm for each Linux target of the table) with a payload of
PAYLOAD_BYTES, re-versioned 0.0.1, 0.0.2, ..., signed with the benchmark's
own key by make release's own stages, and published at once (one publish
of all N versions). The release measured is 1.0.0, made the same way.

Counted: bytes sent to and received from the destination (every ssh
session, as ssh counts them on the wire), the files read there
(checksummed there, or sent by rsync), and seconds. The table goes to
build/bench-publish/results.txt and into RELEASING.md."""

import concurrent.futures
import datetime
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(TREE, "tools", "release"), os.path.join(TREE, "tools"),
                os.path.join(TREE, "tests", "release"), os.path.join(TREE, "tests", "support")]

# pylint: disable=wrong-import-position
import checksums  # noqa: E402
import targets  # noqa: E402
from leftovers import stop_agents  # noqa: E402
from servers import ObjectStore, SshServer, WebServer  # noqa: E402 (the tests' servers)

WORK = os.path.join(TREE, "build", "bench-publish")
# BENCH_HISTORY=1,3 for a quick look.
HISTORY = tuple(int(count) for count in os.environ.get("BENCH_HISTORY", "1,10,100").split(","))
MACHINES_AT = (HISTORY[0], HISTORY[-1])  # the histories whose machines are measured
PAYLOAD_BYTES = 192 * 1024  # about what an agent package weighs today
MEASURED = "1.0.0"
KEY_USER = "Quorvane Benchmark <bench@quorvane.example>"


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL, check=False,
                          **kwargs)
    if done.returncode != 0:
        raise SystemExit("bench-publish: %s failed: %s" % (
            " ".join(map(str, command[:3])), (done.stdout + done.stderr).decode(
                errors="replace")[-2000:]))
    return done.stdout


def openpgp_key(folder):
    """The benchmark's own signing key, without a passphrase."""
    home = tempfile.mkdtemp(prefix="gnupg-", dir=folder)
    environment = {**os.environ, "GNUPGHOME": home}
    run(["gpg", "--batch", "--passphrase", "", "--quick-generate-key", KEY_USER, "ed25519",
         "sign", "never"], env=environment)
    key = os.path.join(folder, "key.asc")
    with open(key, "wb") as written:
        written.write(run(["gpg", "--batch", "--armor", "--export-secret-keys"],
                          env=environment))
    run(["gpgconf", "--kill", "all"], env=environment)
    return key


RPM_SPEC = """Name: quorvane-agent
Version: %{version}
Release: 1
Summary: Quorvane Agent
License: MIT
%description
Quorvane Agent (a benchmark's package).
%install
mkdir -p %{buildroot}/usr/bin
cp %{payload} %{buildroot}/usr/bin/quorvane-agent
%files
/usr/bin/quorvane-agent
"""


def package(version, row, folder):
    """The .deb and .rpm of `version` for the target `row`, into `folder`."""
    work = tempfile.mkdtemp(dir=folder)
    payload = os.path.join(work, "payload")
    with open(payload, "wb") as written:
        written.write(os.urandom(PAYLOAD_BYTES))
    root = os.path.join(work, "deb")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "usr", "bin"))
    shutil.copy(payload, os.path.join(root, "usr", "bin", "quorvane-agent"))
    with open(os.path.join(root, "DEBIAN", "control"), "w", encoding="ascii") as control:
        control.write("Package: quorvane-agent\nVersion: %s\nArchitecture: %s\n"
                      "Maintainer: Benchmark <bench@quorvane.example>\n"
                      "Description: Quorvane Agent (a benchmark's package)\n" % (version, row.deb))
    run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-b", root,
         os.path.join(folder, "quorvane-agent_%s_%s.deb" % (version, row.deb))])
    spec = os.path.join(work, "agent.spec")
    with open(spec, "w", encoding="ascii") as written:
        written.write(RPM_SPEC)
    run(["rpmbuild", "-bb", "--quiet", "--target", row.rpm, "--define", "_topdir " + work,
         "--define", "version " + version, "--define", "payload " + payload,
         "--define", "_binary_payload w0.ufdio", "--define", "__os_install_post %{nil}",
         "--define", "debug_package %{nil}", "--define", "_build_id_links none", spec])
    for base, _, names in os.walk(os.path.join(work, "RPMS")):
        for name in names:
            shutil.move(os.path.join(base, name), os.path.join(folder, name))
    shutil.rmtree(work)


def packages(versions, folder):
    """Every target's packages of each of `versions`, in `folder`."""
    os.makedirs(folder, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        for done in [pool.submit(package, version, row, folder) for version in versions
                     for row in targets.linux_targets()]:
            done.result()


def release(dist, version, key, package_files):
    """A released dist/ of `version` holding `package_files`, as make
    release's stages sign it: the keyring and its package, the .rpm
    signatures, the repositories; and its SHA256SUMS."""
    # pylint: disable=import-outside-toplevel (make release's own modules)
    from context import Release
    from settings import ReleaseSettings
    from stages import archive_keyring, keys, repositories, rpm_signatures
    os.makedirs(dist)
    with tempfile.TemporaryDirectory() as work:
        made = Release(ReleaseSettings({b"QUORVANE_OPENPGP_KEY": os.fsencode(key)}), work)
        made.dist, made.log = dist, os.path.join(work, "release.log")
        now = int(time.time())
        made.set_version(version.encode(), now)
        made.linux_package_version, made.maintainer = version, "Benchmark <bench@quorvane.example>"
        made.changelog_date = datetime.date.fromtimestamp(now)
        for path in package_files:
            made.add(shutil.copy(path, dist), path.rsplit(".", 1)[1])
        try:
            for stage in (keys.run, archive_keyring.run, rpm_signatures.run, repositories.run):
                stage(made)
        finally:
            made.signer.close()
    # The publish finds the version by the SBOM's name; the benchmark's is empty.
    with open(os.path.join(dist, "quorvane-agent-%s.cdx.json" % version), "w",
              encoding="ascii") as sbom:
        sbom.write("{}\n")
    names = sorted(name for name in os.listdir(dist) if os.path.isfile(os.path.join(dist, name)))
    checksums.write(dist, names, os.path.join(dist, "SHA256SUMS"))
    return dist


# ssh with its own count of the bytes it sent and received (-v says them
# as it ends); what the checksum check run there is given on its standard
# input (a line a file) kept too.
COUNTING_SSH = """#!/bin/sh
log=$1
shift
case "$*" in
*sha256sum*) tee -a "$log.names" | ssh -v -E "$log.ssh" "$@" ;;
*) exec ssh -v -E "$log.ssh" "$@" ;;
esac
"""


def publish(destination, dist, key, environment, what):
    """One make publish of `dist`; its seconds."""
    started = time.monotonic()
    done = subprocess.run([sys.executable, os.path.join(TREE, "tools", "release", "publish.py")],
                          capture_output=True, stdin=subprocess.DEVNULL, check=False, env={
                              **os.environ, **environment, "QUORVANE_RELEASE": dist,
                              "QUORVANE_DESTINATION": destination, "QUORVANE_OPENPGP_KEY": key})
    if done.returncode != 0:
        raise SystemExit("bench-publish: the publish of %s failed:\n%s" % (
            what, (done.stdout + done.stderr).decode(errors="replace")[-3000:]))
    return time.monotonic() - started


class Counter:
    """What the ssh sessions of a publish passed, from the logs of the
    wrapper around ssh and around rsync."""

    def __init__(self, folder):
        os.makedirs(folder)
        self.log = os.path.join(folder, "ssh")
        self.rsync_log = os.path.join(folder, "rsync-files")
        self.bin = os.path.join(folder, "bin")
        os.makedirs(self.bin)
        self.wrapper = os.path.join(folder, "counting-ssh")
        with open(self.wrapper, "w", encoding="ascii") as script:
            script.write(COUNTING_SSH)
        os.chmod(self.wrapper, 0o755)
        rsync = os.path.join(self.bin, "rsync")
        with open(rsync, "w", encoding="ascii") as script:
            script.write("#!/bin/sh\nexec %s --log-file=%s --log-file-format='%%o %%l %%n' "
                         "\"$@\"\n" % (shutil.which("rsync"), self.rsync_log))
        os.chmod(rsync, 0o755)

    def environment(self, sshd):
        return {"RSYNC_RSH": "%s %s %s" % (self.wrapper, self.log,
                                           sshd.rsync_rsh.split(" ", 1)[1]),
                "PATH": self.bin + os.pathsep + os.environ["PATH"]}

    def totals(self):
        """(bytes sent, bytes received, of which the indexes' files, files
        read there): the packages checksummed there, and the files rsync
        received."""
        sent = received = read = indexes = 0
        with open(self.log + ".ssh", encoding="utf-8", errors="replace") as log:
            for match in re.finditer(r"Transferred: sent (\d+), received (\d+) bytes", log.read()):
                sent, received = sent + int(match.group(1)), received + int(match.group(2))
        if os.path.exists(self.log + ".names"):  # sha256sum --check's lines, a file each
            with open(self.log + ".names", "rb") as names:
                read += names.read().count(b"\n")
        if os.path.exists(self.rsync_log):
            with open(self.rsync_log, encoding="utf-8", errors="replace") as log:
                for match in re.finditer(r"\] recv (\d+) (\S*[^/\s])$", log.read(), re.M):
                    read += 1
                    if "/dists/" in match.group(2) or "/repodata/" in match.group(2):
                        indexes += int(match.group(1))
        return sent, received, indexes, read


class AccessLog:
    """Bytes nginx sent, from its access log, since the last look."""

    def __init__(self, path):
        self.path, self.offset = path, 0

    def since(self):
        if not os.path.exists(self.path):
            return 0
        with open(self.path, "rb") as log:
            log.seek(self.offset)
            lines = log.read().decode(errors="replace").splitlines()
            self.offset = log.tell()
        return sum(int(line.split()[-1]) for line in lines if line.split()[-1].isdigit())


def apt_machine(root, url, keyring):
    """apt-get in a throwaway root, subscribed to the stable channel."""
    for folder in ("etc/apt/sources.list.d", "etc/apt/apt.conf.d", "etc/apt/preferences.d",
                   "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "var/lib/dpkg"):
        os.makedirs(os.path.join(root, folder))
    open(os.path.join(root, "var", "lib", "dpkg", "status"), "w").close()
    with open(os.path.join(root, "etc", "apt", "sources.list.d", "quorvane.list"), "w",
              encoding="ascii") as sources:
        sources.write("deb [signed-by=%s] %s/apt stable main\n" % (keyring, url))
    conf = os.path.join(root, "apt.conf")
    with open(conf, "w", encoding="ascii") as written:
        written.write('Dir "%s/";\nDir::State::status "%s/var/lib/dpkg/status";\n'
                      'APT::Architecture "amd64";\nAPT::Sandbox::User "%s";\n'
                      % (root, root, run(["id", "-un"]).decode().strip()))
    return lambda: run(["apt-get", "-q", "update"], env={**os.environ, "APT_CONFIG": conf})


def dnf_machine(root, url, keyring):
    """dnf in a throwaway root (as root of a user namespace, if need be),
    subscribed to the stable channel, gpgcheck and repo_gpgcheck on."""
    os.makedirs(os.path.join(root, "etc", "yum.repos.d"))
    with open(os.path.join(root, "etc", "yum.repos.d", "quorvane.repo"), "w",
              encoding="ascii") as repo:
        repo.write("[quorvane]\nname=Quorvane\nbaseurl=%s/yum/stable\ngpgcheck=1\n"
                   "repo_gpgcheck=1\ngpgkey=file://%s\n" % (url, keyring))
    with open(os.path.join(root, "dnf.conf"), "w", encoding="ascii") as conf:
        conf.write("[main]\nreposdir=%s/etc/yum.repos.d\ncachedir=/cache\n" % root)
    as_root = [] if os.geteuid() == 0 else ["unshare", "--map-root-user"]
    return lambda: run([*as_root, "dnf", "-y", "-q", "--config=%s/dnf.conf" % root,
                        "--installroot=" + root, "--setopt=reposdir=%s/etc/yum.repos.d" % root,
                        "--releasever=1", "--forcearch=x86_64", "makecache"])


def human(count):
    for unit in ("B", "KB", "MB", "GB"):
        if count < 1000 or unit == "GB":
            return ("%d %s" % (count, unit)) if unit == "B" else ("%.1f %s" % (count, unit))
        count /= 1000.0
    return str(count)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    key = openpgp_key(WORK)
    versions = ["0.0.%d" % number for number in range(1, max(HISTORY) + 1)]
    made = os.path.join(WORK, "packages")
    print("bench-publish: making %d releases' packages" % (len(versions) + 1), flush=True)
    packages([*versions, MEASURED], made)
    measured = release(os.path.join(WORK, "release-" + MEASURED), MEASURED, key,
                       [os.path.join(made, name) for name in os.listdir(made)
                        if re.search(r"[-_]%s[-_]" % re.escape(MEASURED), name)])
    site = os.path.join(WORK, "site")
    os.makedirs(site)
    rows, machine_rows, store_rows = [], [], []
    with SshServer(os.path.join(WORK, "sshd")) as sshd, \
            WebServer(os.path.join(WORK, "nginx"), site,
                      access_log=os.path.join(WORK, "access.log")) as web, \
            ObjectStore(os.path.join(WORK, "object-store")) as store:
        store.client().create_bucket(Bucket="bench")
        store_environment = store.publishers_environment(os.path.join(WORK, "no-aws"))
        access = AccessLog(os.path.join(WORK, "access.log"))
        for count in HISTORY:
            print("bench-publish: a history of %d releases" % count, flush=True)
            history = release(os.path.join(WORK, "history-%d" % count), versions[count - 1], key,
                              [os.path.join(made, name) for name in os.listdir(made)
                               if any(re.search(r"[-_]%s[-_]" % re.escape(version), name)
                                      for version in versions[:count])])
            served = os.path.join(site, "history-%d" % count)
            os.makedirs(served)
            publish(served, history, key, {}, "the history")
            bucket = "s3://bench/history-%d" % count
            publish(bucket, history, key, store_environment, "the history, to the bucket")
            shutil.rmtree(history)
            url = "%s/history-%d" % (web.url, count)
            keyring = os.path.join(served, "quorvane-archive-keyring.gpg")
            machines = []
            if count in MACHINES_AT:
                for name, make in (("apt-get update", apt_machine),
                                   ("dnf makecache", dnf_machine)):
                    update = make(os.path.join(WORK, "machine-%s-%d" % (name.split()[0], count)),
                                  url, keyring)
                    update()
                    access.since()
                    update()
                    machines.append((name, update, access.since()))
            counter = Counter(os.path.join(WORK, "counter-%d" % count))
            seconds = publish("127.0.0.1:" + served, measured, key, counter.environment(sshd),
                              MEASURED)
            sent, received, indexes, read = counter.totals()
            rows.append((count, received, indexes, sent, read, seconds))
            seconds = publish(bucket, measured, key, store_environment, MEASURED)
            with open(os.path.join(TREE, "build", "publish.log"), encoding="utf-8",
                      errors="replace") as log:
                usage = re.findall(r"^store: (\d+) requests, (\d+) bytes sent, (\d+) bytes "
                                   r"received$", log.read(), re.M)[-1]
            store_rows.append((count, *map(int, usage), seconds))
            access.since()
            for name, update, unchanged in machines:
                update()
                machine_rows.append((count, name, unchanged, access.since()))
    table = ["make publish of one more release, over ssh, %s, %d cores, %s %s"
             % (datetime.date.today().isoformat(), os.cpu_count() or 0, platform.system(),
                platform.machine()), "",
             "| releases served | received from the destination | of which the indexes "
             "| sent to it | files read there | seconds |", "|---:|---:|---:|---:|---:|---:|"]
    for count, received, indexes, sent, read, seconds in rows:
        table.append("| %d | %s | %s | %s | %d | %.1f |" % (
            count, human(received), human(indexes), human(sent), read, seconds))
    table += ["", "The same publish to a bucket (an S3 store on 127.0.0.1):", "",
              "| releases served | requests | received from the store | sent to it | seconds |",
              "|---:|---:|---:|---:|---:|"]
    for count, requests, sent, received, seconds in store_rows:
        table.append("| %d | %d | %s | %s | %.1f |" % (count, requests, human(received),
                                                       human(sent), seconds))
    table += ["", "What a machine on the stable channel fetches from nginx:", "",
              "| releases served | client | nothing changed | one release added |",
              "|---:|---|---:|---:|"]
    for count, name, unchanged, added in machine_rows:
        table.append("| %d | `%s` | %s | %s |" % (count, name, human(unchanged), human(added)))
    text = "\n".join(table) + "\n"
    print(text, end="")
    with open(os.path.join(WORK, "results.txt"), "w", encoding="utf-8") as written:
        written.write(text)
    releasing = os.path.join(TREE, "RELEASING.md")
    with open(releasing, encoding="utf-8") as read_back:
        document = read_back.read()
    marks = ("<!-- bench-publish -->\n", "<!-- end bench-publish -->\n")
    if marks[0] in document and marks[1] in document:
        head, rest = document.split(marks[0], 1)
        document = head + marks[0] + text + marks[1] + rest.split(marks[1], 1)[1]
        with open(releasing, "w", encoding="utf-8") as written:
            written.write(document)


if __name__ == "__main__":
    try:
        main()
    finally:
        stop_agents((WORK,))  # the gpg-agents dnf starts for each repository it checks
