"""The release's container image, as clusters run it: podman loads the
archive under its name and runs this machine's image; every other
platform's image is picked out by skopeo, unpacked with umoci, and its
agent run under its emulator. Storage and settings are the test's own."""

import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import targets
from agent_testing import CONFIG, work_dir
from releasing import VERSIONS, released_dist, runner

VERSION = VERSIONS[-1]
LABELS = ("title", "description", "version", "revision", "source", "vendor", "licenses",
          "created")
FILES = {"usr", "usr/bin", "usr/bin/quorvane-agent", "usr/share", "usr/share/doc",
         "usr/share/doc/quorvane-agent", "usr/share/doc/quorvane-agent/copyright"}
# This machine refuses to raise limits, and crun fails here: runc, and no
# default ulimits.
CONTAINERS_CONF = """[containers]
default_ulimits = []
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
"""


def run(command, env=None, **kwargs):
    """`command` with a home of the tests' own: skopeo and podman keep
    caches and settings there, not in the developer's."""
    home = os.path.join(CONFIG["work_dir"], "container-tools-home")
    os.makedirs(home, exist_ok=True)
    return subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL, timeout=300,
                          check=False, env={**(env or os.environ), "HOME": home}, **kwargs)


def archive():
    return os.path.join(released_dist(VERSION), "quorvane-agent-%s-oci.tar" % VERSION)


def platform_options(row):
    architecture, _, variant = row.oci.partition("/")
    return ["--override-os", "linux", "--override-arch", architecture,
            *(["--override-variant", variant] if variant else [])]


class ContainerImage(unittest.TestCase):
    """dist/quorvane-agent-<version>-oci.tar of the 1.2.4 release."""

    needs = {"windows"}
    uses = {"releases"}

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0, (result.stdout + result.stderr).decode(
            errors="replace")[-3000:])
        return result.stdout

    def test_index_names_it_and_has_every_platform(self):
        with tarfile.open(archive()) as layout:
            index = json.load(layout.extractfile("index.json"))
            self.assertEqual(len(index["manifests"]), 1)
            top = index["manifests"][0]
            self.assertEqual(top["annotations"]["org.opencontainers.image.ref.name"],
                             "quorvane-agent:" + VERSION)
            self.assertTrue(top["annotations"]["io.containerd.image.name"]
                            .endswith("/quorvane-agent:" + VERSION))
            nested = json.load(layout.extractfile("blobs/sha256/" + top["digest"][7:]))
        platforms = [entry["platform"] for entry in nested["manifests"]]
        expected = []
        for row in targets.linux_targets():
            architecture, _, variant = row.oci.partition("/")
            expected.append({"os": "linux", "architecture": architecture,
                             **({"variant": variant} if variant else {})})
        self.assertEqual(platforms, expected)

    def test_each_platform(self):
        source = "oci-archive:" + archive()
        for row in targets.linux_targets():
            with self.subTest(platform=row.oci):
                inspected = json.loads(self.assert_ok(run(
                    ["skopeo", *platform_options(row), "inspect", source])))
                self.assertEqual(inspected["Architecture"], row.oci.partition("/")[0])
                self.assertEqual(len(inspected["Layers"]), 1)
                config = json.loads(self.assert_ok(run(
                    ["skopeo", *platform_options(row), "inspect", "--config", source])))
                self.assertEqual(config["config"]["User"], "65534:65534")
                self.assertEqual(config["config"]["Entrypoint"], ["/usr/bin/quorvane-agent"])
                labels = config["config"]["Labels"]
                self.assertEqual(sorted(labels), sorted("org.opencontainers.image." + label
                                                        for label in LABELS))
                self.assertEqual(labels["org.opencontainers.image.version"], VERSION)
                self.assertRegex(labels["org.opencontainers.image.revision"], r"^[0-9a-f]{40}$")
                self.assertRegex(labels["org.opencontainers.image.created"],
                                 r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                self.assertEqual(config["created"], labels["org.opencontainers.image.created"])

                # Its one layer, unpacked, and the agent in it run.
                copy = work_dir("image-" + row.name)
                self.assert_ok(run(["skopeo", *platform_options(row), "copy", source,
                                    "oci:%s/layout:image" % copy]))
                bundle = os.path.join(copy, "bundle")
                self.assert_ok(run(["umoci", "unpack", "--rootless", "--image",
                                    "%s/layout:image" % copy, bundle]))
                rootfs = os.path.join(bundle, "rootfs")
                found = {os.path.relpath(os.path.join(folder, name), rootfs)
                         for folder, folders, files in os.walk(rootfs)
                         for name in folders + files}
                self.assertEqual(found, FILES)
                result = run([*runner(row.name), os.path.join(rootfs, "usr/bin/quorvane-agent")])
                self.assertEqual(result.stdout, b"Quorvane Agent %s\n" % VERSION.encode())
                self.assertEqual(result.returncode, 0)
                with open(os.path.join(bundle, "config.json"), encoding="utf-8") as runtime:
                    process = json.load(runtime)["process"]
                self.assertEqual(process["user"], {"uid": 65534, "gid": 65534})
                self.assertEqual(process["args"], ["/usr/bin/quorvane-agent"])

    def test_podman_loads_and_runs_it(self):
        home = work_dir("podman")
        conf = os.path.join(home, "containers.conf")
        with open(conf, "w", encoding="ascii") as settings:
            settings.write(CONTAINERS_CONF)
        environment = {**os.environ, "CONTAINERS_CONF": conf,
                       "CONTAINERS_REGISTRIES_CONF": os.path.join(home, "registries.conf")}
        open(environment["CONTAINERS_REGISTRIES_CONF"], "w").close()
        # podman takes a run root of at most 50 characters.
        run_root = tempfile.mkdtemp(prefix="podman-")
        self.addCleanup(shutil.rmtree, run_root, ignore_errors=True)
        podman = [shutil.which("podman") or "podman", "--root", os.path.join(home, "storage"),
                  "--runroot", run_root, "--storage-driver", "vfs"]
        if os.geteuid() != 0 and run([*podman, "unshare", "true"], env=environment).returncode:
            # Rootless podman needs subordinate IDs (/etc/subuid) for the
            # image's user, 65534.
            self.skipTest("rootless podman cannot run here: no subordinate IDs for this user")
        try:
            loaded = self.assert_ok(run([*podman, "load", "--input", archive()],
                                        env=environment)).decode()
            self.assertIn("/quorvane-agent:%s\n" % VERSION, loaded)
            result = run([*podman, "run", "--rm", "--network", "none",
                          "quorvane-agent:" + VERSION, "--ignored"],
                         env=environment)
            self.assertEqual(result.stdout, b"Quorvane Agent %s\n" % VERSION.encode(),
                             result.stderr)
            self.assertEqual(result.stderr, b"")
            self.assertEqual(result.returncode, 0)
            user = self.assert_ok(run([*podman, "image", "inspect", "--format",
                                       "{{.Config.User}}", "quorvane-agent:" + VERSION],
                                      env=environment))
            self.assertEqual(user, b"65534:65534\n")
        finally:
            run([*podman, "system", "reset", "--force"], env=environment)
