"""The servers the publishing tests start on 127.0.0.1, each on a port of
its own, as the user the tests run as, and stop after: nginx serving a
folder, an sshd that lets this user in with a key made for the test,
Debian's docker-registry, an S3 store (Ceph's RADOS Gateway) and nginx
caching in front of it as a CDN's edge does. Each waits until it answers, for at most a
minute; nothing of theirs outlives the test."""

import getpass
import json
import os
import shutil
import signal
import socket
import subprocess
import time
import uuid

STARTUP_SECONDS = 60


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Server:
    """A server process started by `command(port)`; a port that turns out
    taken (another program bound it first) is given up for another."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.process = None

    def command(self, port):
        raise NotImplementedError

    def start(self):
        for _ in range(3):
            self.port = free_port()
            log = open(os.path.join(self.folder, "server.log"), "ab")
            self.process = subprocess.Popen(self.command(self.port), stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log)
            log.close()
            deadline = time.monotonic() + STARTUP_SECONDS
            while time.monotonic() < deadline and self.process.poll() is None:
                if answers(self.port):
                    return self
                time.sleep(0.1)
            self.stop()
        with open(os.path.join(self.folder, "server.log"), encoding="utf-8",
                  errors="replace") as log:
            raise AssertionError("%s did not start: %s" % (type(self).__name__, log.read()[-2000:]))

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.stop()


class WebServer(Server):
    """nginx serving the folder `root` at http://127.0.0.1:<port>/; with
    `access_log`, each request's line and bytes sent written there."""

    def __init__(self, folder, root, access_log=None):
        super().__init__(folder)
        self.root, self.access_log = root, access_log

    def command(self, port):
        conf = os.path.join(self.folder, "nginx.conf")
        temporary = os.path.join(self.folder, "temporary")
        os.makedirs(temporary, exist_ok=True)
        # As root, nginx's workers would be another user, who may not read
        # the test's folders.
        user = "user %s;\n" % getpass.getuser() if os.geteuid() == 0 else ""
        with open(conf, "w", encoding="utf-8") as written:
            written.write(
                "%sdaemon off;\nworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                "events { worker_connections 64; }\n"
                "http {\n  log_format sent '$request $status $body_bytes_sent';\n"
                "  access_log %s;\n  default_type application/octet-stream;\n"
                "  client_body_temp_path %s/body;\n  proxy_temp_path %s/proxy;\n"
                "  fastcgi_temp_path %s/fastcgi;\n  uwsgi_temp_path %s/uwsgi;\n"
                "  scgi_temp_path %s/scgi;\n"
                "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n  }\n}\n"
                % (user, self.folder, self.folder,
                   "%s sent" % self.access_log if self.access_log else "off",
                   *([temporary] * 5), port, self.root))
        return [shutil.which("nginx") or "/usr/sbin/nginx", "-p", self.folder, "-c", conf,
                "-e", os.path.join(self.folder, "error.log")]

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port


class SshServer(Server):
    """An sshd that lets this user in with a key made for it; `rsync_rsh`
    is the ssh command that reaches it (rsync reads it from RSYNC_RSH)."""

    def command(self, port):
        key, host_key = (os.path.join(self.folder, name) for name in ("client", "host"))
        for path in (key, host_key):
            if not os.path.exists(path):
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path],
                               check=True, stdin=subprocess.DEVNULL)
        shutil.copyfile(key + ".pub", os.path.join(self.folder, "authorized_keys"))
        with open(host_key + ".pub", encoding="ascii") as public:
            host = public.read().split()[:2]
        with open(os.path.join(self.folder, "known_hosts"), "w", encoding="ascii") as known:
            known.write("[127.0.0.1]:%d %s %s\n" % (port, *host))
        with open(os.path.join(self.folder, "ssh_config"), "w", encoding="ascii") as conf:
            conf.write("Host 127.0.0.1\n  Port %d\n  User %s\n  IdentityFile %s\n"
                       "  IdentitiesOnly yes\n  UserKnownHostsFile %s\n"
                       "  StrictHostKeyChecking yes\n  BatchMode yes\n"
                       % (port, getpass.getuser(), key, os.path.join(self.folder, "known_hosts")))
        with open(os.path.join(self.folder, "sshd_config"), "w", encoding="ascii") as conf:
            conf.write("ListenAddress 127.0.0.1\nPort %d\nHostKey %s\nAuthorizedKeysFile %s\n"
                       "PidFile %s\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                       % (port, host_key, os.path.join(self.folder, "authorized_keys"),
                          os.path.join(self.folder, "sshd.pid")))
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # its privilege separation
        return [shutil.which("sshd") or "/usr/sbin/sshd", "-D", "-e", "-f",
                os.path.join(self.folder, "sshd_config")]

    @property
    def rsync_rsh(self):
        return "ssh -F %s" % os.path.join(self.folder, "ssh_config")


class Registry(Server):
    """Debian's docker-registry, plain HTTP, its storage in the folder."""

    def command(self, port):
        conf = os.path.join(self.folder, "config.yml")
        with open(conf, "w", encoding="ascii") as written:
            written.write("version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n"
                          "    rootdirectory: %s\nhttp:\n  addr: 127.0.0.1:%d\n"
                          % (os.path.join(self.folder, "storage"), port))
        return [shutil.which("docker-registry") or "/usr/bin/docker-registry", "serve", conf]

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port


class ObjectStore:
    """An S3-compatible store: Ceph's RADOS Gateway over one monitor and
    one OSD that keeps its objects in memory, all in `folder`, on
    127.0.0.1, with keys made for the test; a user `publisher` with
    `access_key` and `secret_key`, and `endpoint`. (No manager: nothing
    here needs one. The cephx keys are in the keyring before the
    monitor's mkfs, so every daemon is known from its first start.)
    Started once for the groups that share it: `leave_running` writes
    down what `attach` (in another process) reads, and `stop_left` ends
    it; each of those groups has a bucket of its own."""

    DAEMONS = (("mon.", ("mon", "allow *")),
               ("client.admin", ("mon", "allow *", "osd", "allow *", "mgr", "allow *")),
               ("osd.0", ("mon", "allow profile osd", "osd", "allow *")),
               ("client.rgw", ("mon", "allow rw", "osd", "allow rwx")))

    LEFT_RUNNING = "store.json"  # in the folder, for `attach`

    def __init__(self, folder):
        self.folder = folder
        shutil.rmtree(folder, ignore_errors=True)
        for name in ("mon", "osd", "run", "log", "rgw"):
            os.makedirs(os.path.join(folder, name))
        self.processes, self.attached = [], False
        self.access_key, self.secret_key = "publisher", os.urandom(16).hex()

    def leave_running(self):
        """The store left running when this process ends, for `attach`:
        its daemons are no longer this object's to stop."""
        with open(os.path.join(self.folder, self.LEFT_RUNNING), "w", encoding="ascii") as kept:
            json.dump({"port": self.port, "conf": self.conf, "access_key": self.access_key,
                       "secret_key": self.secret_key,
                       "pids": [process.pid for process in self.processes]}, kept)
        self.processes = []

    @classmethod
    def attach(cls, folder):
        """The store that another process started in `folder` and left
        running; `stop` leaves it running (`stop_left` ends it)."""
        path = os.path.join(folder, cls.LEFT_RUNNING)
        if not os.path.isfile(path):
            raise AssertionError("no object store runs in %s (its fixture did not start it)"
                                 % folder)
        with open(path, encoding="ascii") as kept:
            left = json.load(kept)
        store = cls.__new__(cls)
        store.folder, store.processes, store.attached = folder, [], True
        store.pids = left["pids"]
        store.port, store.conf = left["port"], left["conf"]
        store.access_key, store.secret_key = left["access_key"], left["secret_key"]
        return store

    def left_daemons(self):
        """Those of the attached store's daemons that still run (a pid
        whose command line names another configuration is not one)."""
        running = []
        for pid in self.pids:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as read:
                    command = read.read()
                with open("/proc/%d/stat" % pid, "rb") as stat:
                    state = stat.read().rsplit(b")", 1)[1].split()[0]
            except OSError:
                continue
            if os.fsencode(self.conf) in command.split(b"\0") and state not in (b"Z", b"X"):
                running.append(pid)
        return running

    def stop_left(self):
        """Ends the attached store's daemons. Killed: its objects are in
        memory and thrown away, and the gateway, asked, takes 5 s to
        stop."""
        for pid in self.left_daemons():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        deadline = time.monotonic() + 20
        while self.left_daemons() and time.monotonic() < deadline:
            time.sleep(0.1)
        left = self.left_daemons()
        if left:
            raise AssertionError("the object store's daemons %s did not stop" % left)

    def create_bucket(self, bucket):
        """boto3's client, with `bucket` made (kept if a run before made
        it: the tests empty what they use)."""
        import botocore.exceptions  # pylint: disable=import-outside-toplevel
        s3 = self.client()
        try:
            s3.create_bucket(Bucket=bucket)
        except botocore.exceptions.ClientError as error:
            if error.response["Error"]["Code"] != "BucketAlreadyOwnedByYou":
                raise
        return s3

    def ceph(self, *command):
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=120, check=False)
        if result.returncode != 0:
            raise AssertionError("%s failed: %s" % (" ".join(command[:3]),
                                                    result.stdout.decode(errors="replace")))
        return result.stdout

    def daemon(self, *command):
        log = open(os.path.join(self.folder, "log", "daemons.log"), "ab")
        self.processes.append(subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                               stderr=log))
        log.close()

    def start(self):
        folder, fsid = self.folder, str(uuid.uuid4())
        self.conf, keyring = os.path.join(folder, "ceph.conf"), os.path.join(folder, "keyring")
        monitor, self.port = free_port(), free_port()
        with open(self.conf, "w", encoding="ascii") as conf:
            conf.write("\n".join((
                "[global]", "fsid = " + fsid, "mon host = v2:127.0.0.1:%d" % monitor,
                "public addr = 127.0.0.1", "ms bind ipv6 = false", "keyring = " + keyring,
                "run dir = %s/run" % folder, "admin socket = %s/run/$name.asok" % folder,
                "log file = %s/log/$name.log" % folder,
                "mon cluster log file = %s/log/cluster.log" % folder,
                "log to stderr = false", "mon data = %s/mon" % folder,
                "osd data = %s/osd" % folder, "rgw data = %s/rgw" % folder,
                "osd objectstore = memstore", "memstore device bytes = 1073741824",
                "osd pool default size = 1", "osd pool default min size = 1",
                "osd pool default pg num = 8", "osd pool default pgp num = 8",
                "mon allow pool size one = true", "osd crush chooseleaf type = 0",
                # A proposal every 50 ms, not every second: the gateway's
                # pools are made in seconds, not a quarter of a minute.
                "paxos propose interval = 0.05",
                "mon data avail crit = 0", "mon data avail warn = 0", "")))
        for number, (name, capabilities) in enumerate(self.DAEMONS):
            caps = [word for pair in zip(["--cap"] * (len(capabilities) // 2),
                                         capabilities[::2], capabilities[1::2])
                    for word in pair]
            self.ceph("ceph-authtool", *(["--create-keyring"] if number == 0 else []), keyring,
                      "--gen-key", "-n", name, *caps)
        monmap = os.path.join(folder, "monmap")
        self.ceph("monmaptool", "--create", "--addv", "a", "[v2:127.0.0.1:%d]" % monitor,
                  "--fsid", fsid, monmap)
        self.ceph("ceph-mon", "-c", self.conf, "--mkfs", "-i", "a", "--monmap", monmap,
                  "--keyring", keyring)
        self.daemon("ceph-mon", "-c", self.conf, "-f", "-i", "a")
        osd = str(uuid.uuid4())
        self.ceph("ceph", "-c", self.conf, "osd", "new", osd, "0")
        self.ceph("ceph-osd", "-c", self.conf, "-i", "0", "--mkfs", "--osd-uuid", osd)
        self.daemon("ceph-osd", "-c", self.conf, "-f", "-i", "0")
        self.daemon("radosgw", "-c", self.conf, "-f", "-n", "client.rgw", "--rgw-frontends",
                    "beast endpoint=127.0.0.1:%d" % self.port)
        deadline = time.monotonic() + STARTUP_SECONDS
        while not answers(self.port):
            if time.monotonic() > deadline or any(process.poll() is not None
                                                  for process in self.processes):
                self.stop()
                with open(os.path.join(folder, "log", "daemons.log"), encoding="utf-8",
                          errors="replace") as log:
                    raise AssertionError("the object store did not start: " + log.read()[-2000:])
            time.sleep(0.1)
        self.ceph("radosgw-admin", "-c", self.conf, "user", "create", "--uid", "publisher",
                  "--display-name", "publisher", "--access-key", self.access_key,
                  "--secret-key", self.secret_key)
        return self

    def another_user(self, uid):
        """The keys of a user `uid` of the store made now, who owns nothing
        and is given nothing."""
        access, secret = uid, os.urandom(16).hex()
        self.ceph("radosgw-admin", "-c", self.conf, "user", "create", "--uid", uid,
                  "--display-name", uid, "--access-key", access, "--secret-key", secret)
        return access, secret

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.port

    def publishers_environment(self, folder):
        """What make publish is given to reach the store as the publisher:
        its endpoint and keys, and a ~/.aws of nothing (below `folder`)."""
        return {"AWS_ENDPOINT_URL": self.endpoint, "AWS_ACCESS_KEY_ID": self.access_key,
                "AWS_SECRET_ACCESS_KEY": self.secret_key,
                "AWS_CONFIG_FILE": os.path.join(folder, "config"),
                "AWS_SHARED_CREDENTIALS_FILE": os.path.join(folder, "credentials")}

    def client(self):
        """boto3's client of the store, as the publisher."""
        import boto3  # pylint: disable=import-outside-toplevel (only where a store runs)
        import botocore.config  # pylint: disable=import-outside-toplevel
        return boto3.client("s3", endpoint_url=self.endpoint, region_name="us-east-1",
                            aws_access_key_id=self.access_key,
                            aws_secret_access_key=self.secret_key,
                            config=botocore.config.Config(s3={"addressing_style": "path"}))

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
        for process in reversed(self.processes):
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes = []

    def __enter__(self):
        return self if self.attached else self.start()

    def __exit__(self, *_):
        self.stop()


class EdgeCache(WebServer):
    """nginx as a CDN's edge in front of `origin` (a URL): it caches what
    the origin's Cache-Control lets it, for as long as that says, and
    revalidates with the origin after; what clients ask of caching (apt
    sends max-age=0) does not change what it keeps. Each response says
    whether it was a HIT (X-Cache)."""

    def __init__(self, folder, origin):
        super().__init__(folder, folder)
        self.origin = origin

    def command(self, port):
        command = super().command(port)
        conf = os.path.join(self.folder, "nginx.conf")
        with open(conf, encoding="utf-8") as read:
            text = read.read()
        cache = os.path.join(self.folder, "cache")
        os.makedirs(cache, exist_ok=True)
        text = text.replace("  server {\n", "  proxy_cache_path %s levels=1:2 keys_zone=edge:8m "
                            "inactive=1d use_temp_path=off;\n  server {\n" % cache)
        text = text.replace("    root %s;\n" % self.folder, (
            "    location / {\n      proxy_pass %s/;\n      proxy_http_version 1.1;\n"
            "      proxy_cache edge;\n      proxy_cache_revalidate on;\n"
            "      proxy_cache_lock on;\n      add_header X-Cache $upstream_cache_status;\n"
            "    }\n") % self.origin.rstrip("/"))
        with open(conf, "w", encoding="utf-8") as written:
            written.write(text)
        return command
