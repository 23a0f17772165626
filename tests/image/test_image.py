"""The container image (scripts/image), checked with podman.

    PF_IMAGE_ARCHIVE=<oci archive> PF_PODMAN="podman --root ..." /usr/bin/python3 -m pytest -q tests/image

`scripts/image-check` builds the image, gives podman a storage and settings of its own and
runs this file. The containers share the host's network (the origin is a loopback server of
the end-to-end helpers) and listen on free ports; each is removed at teardown.
"""

import gzip
import io
import json
import os
import shlex
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))  # the end-to-end harness, package e2e
from e2e.certs import TestCA  # noqa: E402
from e2e.deployed import forward_https, health, wait_until  # noqa: E402
from e2e.ports import free_port  # noqa: E402
from e2e.service import http_request  # noqa: E402

ARCHIVE = Path(os.environ["PF_IMAGE_ARCHIVE"]) if os.environ.get("PF_IMAGE_ARCHIVE") else None
PODMAN = shlex.split(os.environ.get("PF_PODMAN", "podman"))
pytestmark = pytest.mark.skipif(ARCHIVE is None, reason="PF_IMAGE_ARCHIVE not set: run scripts/image-check")

USER = "65532:65532"
STEP_SECONDS = 60
MAX_MB = 25
STOP_LINES = ["Received shutdown signal: terminated", "Proxy forwarder service stopped"]


def podman(*args, check=True, timeout=STEP_SECONDS):
    proc = subprocess.run([*PODMAN, *args], capture_output=True, text=True, timeout=timeout)
    if check:
        assert proc.returncode == 0, proc
    return proc




def version():
    return subprocess.run(["dpkg-parsechangelog", "-S", "Version"], cwd=REPO, capture_output=True, text=True,
                          check=True, timeout=30).stdout.strip()


def blob(archive, digest):
    return archive.extractfile("blobs/" + digest.replace(":", "/")).read()


def layer_files():
    """Every path in the image's layers: (tar entry, contents of a regular file or None)."""
    files = {}
    with tarfile.open(ARCHIVE) as archive:
        index = json.loads(archive.extractfile("index.json").read())
        manifest = json.loads(blob(archive, index["manifests"][0]["digest"]))
        for layer in manifest["layers"]:
            data = blob(archive, layer["digest"])
            if layer["mediaType"].endswith("+gzip"):
                data = gzip.decompress(data)
            with tarfile.open(fileobj=io.BytesIO(data)) as t:
                for member in t.getmembers():
                    content = t.extractfile(member).read() if member.isfile() else None
                    files["/" + member.name.lstrip("./")] = (member, content)
    return files


@pytest.fixture(scope="module")
def image():
    loaded = podman("load", "-i", str(ARCHIVE), timeout=120).stdout
    name = f"localhost/proxy-forwarder:{version()}"
    assert name in loaded, loaded
    return name


@pytest.fixture
def run(image):
    """Starts a container of the image: run(*podman_run_options, env={...}) -> name."""
    names = []

    def start(*options, env=None):
        name = f"pf-image-check-{os.getpid()}-{len(names)}"
        names.append(name)
        flags = [f"--env={k}={v}" for k, v in (env or {}).items()]
        podman("run", "--detach", "--pull=never", f"--name={name}", *flags, *options, image)
        return name

    yield start
    for name in names:
        podman("rm", "--force", "--time=0", name, check=False)


def logs(name):
    proc = podman("logs", name)
    return [line.split(" ", 2)[-1] for line in (proc.stdout + proc.stderr).splitlines()]




def test_image_is_small_and_holds_the_service_its_libraries_and_the_provider_but_no_shell():
    files = layer_files()
    unpacked = sum(member.size for member, _ in files.values() if member.isfile())
    assert unpacked < MAX_MB * 1000 * 1000, f"{unpacked} bytes unpacked"
    for path in ("/usr/sbin/proxy-forwarder", "/usr/lib/ossl-modules/fips.so", "/etc/ssl/fipsmodule.cnf",
                 "/etc/ssl/openssl-fips.cnf", "/etc/passwd", "/etc/group", "/etc/services"):
        assert path in files, f"{path} is missing from the image"
    assert any(p.endswith("/libssl.so.3") for p in files) and any(p.endswith("/libc.so.6") for p in files)
    shells = [p for p in files if Path(p).name in ("sh", "bash", "dash", "busybox", "apt", "dpkg")]
    assert shells == []
    assert files["/etc/platform/trust"][0].isdir() and files["/etc/depot/trust"][0].isdir()
    assert b"\nproxy-forwarder:x:65532:65532:" in files["/etc/passwd"][1]
    binary = files["/usr/sbin/proxy-forwarder"][0]
    assert binary.uid == 0 and not binary.mode & 0o022, "the service could rewrite its own binary"


def test_image_configuration(image):
    info = json.loads(podman("image", "inspect", image).stdout)[0]
    config = info["Config"]
    assert config["User"] == USER
    assert config["Entrypoint"] == ["/usr/sbin/proxy-forwarder"]
    assert "LISTEN_PORT=8080" in config["Env"]
    assert "OPENSSL_CONF=/etc/ssl/openssl-fips.cnf" in config["Env"]
    assert "8080/tcp" in config["ExposedPorts"]
    annotations = info.get("Annotations") or {}
    assert annotations["org.opencontainers.image.version"] == version()
    for key in ("source", "licenses", "revision"):
        assert annotations.get(f"org.opencontainers.image.{key}"), key


def proc_status(pid):
    return dict(line.split(":\t", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines()
                if ":\t" in line)


def test_container_runs_unprivileged_on_the_fips_provider_forwards_and_stops_on_sigterm(run, tmp_path):
    ca = TestCA(tmp_path / "ca", name="Image Check Test CA")
    trust = tmp_path / "trust"
    trust.mkdir()
    (trust / "bundle.pem").write_bytes(ca.cert_path.read_bytes())
    os.chmod(trust, 0o755)
    os.chmod(trust / "bundle.pem", 0o644)
    os.chmod(tmp_path, 0o755)
    port = free_port()
    name = run("--network=host", "--read-only", "--cap-drop=all", "--security-opt=no-new-privileges",
               f"--volume={trust}:/etc/platform/trust:ro", env={"LISTEN_PORT": port})
    wait_until("the health endpoint", lambda: health(port), 30)

    forward_https(port, ca, "/image?q=1")

    pid = json.loads(podman("inspect", name).stdout)[0]["State"]["Pid"]
    status = proc_status(pid)
    assert status["Uid"].split() == ["65532"] * 4 and status["Gid"].split() == ["65532"] * 4
    for kind in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        assert int(status[kind], 16) == 0, (kind, status[kind])
    assert status["NoNewPrivs"] == "1"
    assert status["Seccomp"] == "2", "no seccomp filter"
    root = [line.split() for line in Path(f"/proc/{pid}/mountinfo").read_text().splitlines()
            if line.split()[4] == "/"]
    assert root and "ro" in root[0][5].split(","), root
    # The crypto module: OpenSSL's FIPS provider is mapped into the process.
    assert "/usr/lib/ossl-modules/fips.so" in Path(f"/proc/{pid}/maps").read_text()
    lines = logs(name)
    assert f"Proxy forwarder listening on :{port}" in lines
    assert f"Loaded platform trust store from /etc/platform/trust/bundle.pem" in " ".join(lines)
    named = [line for line in lines if "crypto module" in line.lower()]
    assert all("FIPS Provider" in line for line in named), named

    podman("kill", "--signal=TERM", name)
    assert podman("wait", name, timeout=30).stdout.strip() == "0"
    stop = [line for line in logs(name) if line in STOP_LINES]
    assert stop == STOP_LINES, logs(name)[-5:]


def test_container_listens_on_8080_by_default_behind_a_published_port(run, tmp_path):
    trust = tmp_path / "trust"
    trust.mkdir()
    TestCA(trust, name="Image Check Test CA")
    (trust / "ca.pem").rename(trust / "bundle.pem")
    os.chmod(tmp_path, 0o755)
    os.chmod(trust, 0o755)
    os.chmod(trust / "bundle.pem", 0o644)
    port = free_port()
    name = run(f"--publish=127.0.0.1:{port}:8080", "--read-only", "--cap-drop=all",
               f"--volume={trust}:/etc/platform/trust:ro")
    wait_until("the health endpoint through the published port", lambda: health(port), 30)
    assert "Proxy forwarder listening on :8080" in logs(name)


def test_without_the_trust_bundle_the_container_exits_1_with_the_fatal_line(run):
    # The release build has no switch to force a failed self-test: the variable changes nothing.
    name = run("--network=none", "--read-only", "--cap-drop=all", env={"PF_TEST_FAIL_SELFTEST": "1"})
    assert podman("wait", name, timeout=30).stdout.strip() == "1"
    fatal = [line for line in logs(name) if line.startswith("Failed to load certificates at startup: ")]
    assert len(fatal) == 1 and "/etc/platform/trust/bundle.pem" in fatal[0], logs(name)
