"""The servers the publishing tests start on 127.0.0.1, each on a port of
its own, as the user the tests run as, and stop after: nginx serving a
folder, an sshd that lets this user in with a key made for the test, and
Debian's docker-registry. Each waits until it answers, for at most a
minute; nothing of theirs outlives the test."""

import getpass
import os
import shutil
import socket
import subprocess
import time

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
