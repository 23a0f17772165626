"""Smoke test of the Debian package: the packaged binary, started the way its systemd unit
starts it, on a root the .deb was unpacked into (`dpkg-deb -R`, so DEBIAN/ is there too).

    PF_PACKAGE_ROOT=<unpacked root> /usr/bin/python3 -m pytest -q tests/package

`scripts/package-check` builds the package, unpacks it and runs this file.

The environment is built as systemd builds it for the unit: the unit's Environment=
settings, then the defaults file on top. The defaults file is edited as an operator would
edit it: a few of its commented-out lines are uncommented with values for this test (a
free port, a trust bundle made by the harness's test CA). A second run shows the journal's fatal line
on a host without the platform bundle. The end-to-end helpers run the process (bounded
waits, killed by pid at teardown) and serve the loopback origin.
"""

import json
import os
import re
import signal
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))  # the end-to-end harness, package e2e
from e2e.certs import TestCA  # noqa: E402
from e2e.ports import free_port  # noqa: E402
from e2e.servers import Origin, reply  # noqa: E402
from e2e.service import PASSED_THROUGH, Service, http_request  # noqa: E402

ROOT = Path(os.environ["PF_PACKAGE_ROOT"]) if os.environ.get("PF_PACKAGE_ROOT") else None
pytestmark = pytest.mark.skipif(ROOT is None, reason="PF_PACKAGE_ROOT not set: run scripts/package-check")
BINARY = ROOT / "usr" / "sbin" / "proxy-forwarder" if ROOT is not None else None

HEALTH = "/internal/api/proxy-forwarder/v1/health"
UNIT_DIRS = ("lib/systemd/system", "usr/lib/systemd/system")
DEFAULTS = "etc/default/proxy-forwarder"


def unit_path():
    found = [ROOT / d / "proxy-forwarder.service" for d in UNIT_DIRS
             if (ROOT / d / "proxy-forwarder.service").is_file()]
    assert found, f"no proxy-forwarder.service under {UNIT_DIRS}"
    return found[0]


def unit_settings():
    """The [Service] settings of the unit as (key, value) pairs, in order."""
    pairs, section = [], None
    for line in unit_path().read_text().splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif line and not line.startswith(("#", ";")) and section == "[Service]":
            key, _, value = line.partition("=")
            pairs.append((key.strip(), value.strip()))
    return pairs


def readme_variables():
    """The variables of the README's configuration table."""
    text = (REPO / "README.md").read_text()
    table = text.split("## Configuration", 1)[1].split("\n## ", 1)[0]
    names = re.findall(r"^\| `([A-Z_]+)` \|", table, re.M)
    assert len(names) >= 10, f"configuration table not found in README.md: {names}"
    return names


def parse_environment_file(text):
    """NAME=value lines as systemd reads them for EnvironmentFile= (no quoting used here)."""
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";")):
            name, sep, value = line.partition("=")
            assert sep and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name.strip()), f"bad line {line!r}"
            env[name.strip()] = value.strip()
    return env


def uncomment(text, values):
    """The defaults file with the commented-out lines of `values` set, as an operator edits it."""
    for name, value in values.items():
        text, count = re.subn(rf"^#{name}=.*$", f"{name}={value}", text, flags=re.M)
        assert count == 1, f"{DEFAULTS} has no single commented-out line for {name}"
    return text


@pytest.mark.parametrize("path", [
    "usr/sbin/proxy-forwarder",
    DEFAULTS,
    "usr/share/man/man8/proxy-forwarder.8.gz",
    "usr/share/doc/proxy-forwarder/copyright",
    "usr/share/doc/proxy-forwarder/README.md.gz",
])
def test_package_holds(path):
    assert (ROOT / path).is_file(), f"{path} is missing from the package"


def test_defaults_file_is_a_conffile_listing_every_variable_commented_out():
    assert f"/{DEFAULTS}" in (ROOT / "DEBIAN" / "conffiles").read_text().split()
    text = (ROOT / DEFAULTS).read_text()
    assert parse_environment_file(text) == {}, "the defaults file should set nothing by default"
    for name in readme_variables():
        assert re.search(rf"^#{name}=", text, re.M), f"{name} is not in {DEFAULTS}"


def test_unit_runs_the_packaged_binary_with_the_defaults_file():
    settings = unit_settings()
    assert ("ExecStart", "/usr/sbin/proxy-forwarder") in settings
    assert ("EnvironmentFile", f"-/{DEFAULTS}") in settings
    assert ("StandardOutput", "journal") in settings


def test_packaged_binary_serves_health_forwards_and_stops_on_sigterm(tmp_path):
    bundle = TestCA(tmp_path / "ca", name="Package Smoke Test CA").cert_path
    port = free_port()
    defaults = uncomment((ROOT / DEFAULTS).read_text(), {
        "LISTEN_PORT": port,
        "PLATFORM_TRUST_BUNDLE": bundle,
        "OFFLINE_DEPOT_CERTIFICATES_PATH": tmp_path / "no-depot.pem",
    })
    env = {k: os.environ[k] for k in PASSED_THROUGH if k in os.environ}
    for key, value in unit_settings():
        if key == "Environment":
            env.update(parse_environment_file(value.replace(" ", "\n")))
    env.update(parse_environment_file(defaults))

    origin = Origin(lambda req, conn: reply(200, b"hello from the origin\n", [("X-Origin", "smoke")]))
    svc = Service(env, binary=BINARY)
    try:
        svc.wait_for_line(f"Proxy forwarder listening on :{port}")
        svc.wait_for_port()
        assert f"Loaded platform trust store from {bundle}" in svc.lines

        health = http_request(port, f"GET {HEALTH} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        head, _, body = health.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), health
        assert b"\r\nContent-Type: application/json\r\n" in head
        assert json.loads(body)["status"] == "healthy"

        target = origin.url("/smoke?q=1")
        answer = http_request(port, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                                    "Connection: close\r\n\r\n".encode())
        assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer
        assert b"\r\nX-Origin: smoke\r\n" in answer
        assert answer.endswith(b"\r\n\r\nhello from the origin\n")
        assert [r.target for r in origin.requests] == ["/smoke?q=1"]
        svc.wait_for_line(f"STREAM_COMPLETE: Successfully transferred 22 bytes for GET {target}")

        svc.signal(signal.SIGTERM)
        assert svc.wait_exit() == 0
        assert svc.lines[-3:] == [
            "Received shutdown signal: terminated",
            "Shutdown triggered - performing immediate shutdown, disconnecting all active connections...",
            "Proxy forwarder service stopped",
        ]
    finally:
        svc.kill()
        origin.close()


def test_missing_bundle_gives_its_fatal_line_and_the_fault_switch_is_off(tmp_path):
    """What the journal shows on a host without the platform bundle; the release build
    ignores the test-only variable that forces a failed self-test."""
    missing = tmp_path / "no-bundle.pem"
    env = {k: os.environ[k] for k in PASSED_THROUGH if k in os.environ}
    env.update(PLATFORM_TRUST_BUNDLE=str(missing), PF_TEST_FAIL_SELFTEST="1")
    svc = Service(env, binary=BINARY)
    try:
        assert svc.wait_exit() == 1
        lines = svc.lines
        assert lines[:1] == ["Proxy configuration loaded:"], (lines, svc.stderr)
        assert lines[-1] == ("Failed to load certificates at startup: failed to load platform trust store: "
                             f"failed to read platform trust bundle from {missing}: "
                             f"open {missing}: no such file or directory")
    finally:
        svc.kill()
