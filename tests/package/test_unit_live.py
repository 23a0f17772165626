"""The Debian package installed and run by systemd: a minimal Debian root (debootstrap, with
systemd) boots under systemd-nspawn, the built .deb is installed in it with `dpkg -i`, and
the unit runs as the package ships it.

    PF_DEB=<the .deb> PF_NSPAWN_ROOTFS=<a debootstrapped root> /usr/bin/python3 -m pytest -q \
        tests/package/test_unit_live.py

`scripts/package-check` makes (or reuses) the root and runs this file. The root is never
changed: the machine runs on an overlay of it (or on a copy where overlays cannot be
mounted), dropped at the end. The machine shares the host's network, so the service's port
is a free one, set in a drop-in as an operator would, and the origin is a loopback server of
the end-to-end helpers. The tests run in order on one machine: install, sandbox, stop,
missing trust bundle, purge.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))  # the end-to-end harness, package e2e
from e2e.certs import TestCA  # noqa: E402
from e2e.deployed import forward_https, health, wait_until  # noqa: E402
from e2e.ports import free_port  # noqa: E402
from e2e.service import http_request  # noqa: E402

DEB = Path(os.environ["PF_DEB"]) if os.environ.get("PF_DEB") else None
ROOTFS = Path(os.environ["PF_NSPAWN_ROOTFS"]) if os.environ.get("PF_NSPAWN_ROOTFS") else None
pytestmark = pytest.mark.skipif(DEB is None or ROOTFS is None,
                                reason="PF_DEB and PF_NSPAWN_ROOTFS not set: run scripts/package-check")

UNIT = "proxy-forwarder"
BUNDLE = "etc/platform/trust/bundle.pem"
BOOT_SECONDS = 90
STEP_SECONDS = 120
# CAP_NET_BIND_SERVICE is capability 10: the only bit of every set the unit leaves.
NET_BIND_SERVICE = f"{1 << 10:016x}"
STOP_LINES = ["Received shutdown signal: terminated", "Proxy forwarder service stopped"]




def children(pid):
    found = []
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            found += [int(c) for c in (task / "children").read_text().split()]
        except OSError:
            pass
    return found


class Machine:
    """A booted copy of ROOTFS; .run(*argv) runs a command inside it."""

    def __init__(self, base):
        self.base = base
        self.root = base / "root"
        self.pkg = base / "pkg"
        self.overlay = False
        self.nspawn = None
        self.leader = None
        self.root.mkdir()
        upper, work = base / "upper", base / "work"
        upper.mkdir()
        work.mkdir()
        mounted = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                                  f"lowerdir={ROOTFS},upperdir={upper},workdir={work}", str(self.root)],
                                 capture_output=True, timeout=30)
        if mounted.returncode == 0:
            self.overlay = True
        else:
            subprocess.run(["cp", "-a", "--reflink=auto", f"{ROOTFS}/.", str(self.root)], check=True,
                           timeout=STEP_SECONDS)
        hosts = self.root / "etc" / "hosts"
        if not hosts.exists():
            hosts.write_text("127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n")

    def boot(self):
        self.log = open(self.base / "nspawn.log", "wb")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "-D", str(self.root), "-b", "--register=no", "--keep-unit", "--console=passive",
             f"--machine=pf-live-{os.getpid()}", f"--bind-ro={self.pkg}:/mnt/pkg"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

        def init():
            assert self.nspawn.poll() is None, f"systemd-nspawn ended: {self.nspawn_log()}"
            ours = os.readlink("/proc/self/ns/pid")
            pending = [self.nspawn.pid]
            while pending:
                pid = pending.pop()
                try:
                    if (Path(f"/proc/{pid}/comm").read_text().strip() == "systemd"
                            and os.readlink(f"/proc/{pid}/ns/pid") != ours):
                        return pid
                except OSError:
                    continue
                pending += children(pid)
            return None

        self.leader = wait_until("the machine's init", init, 30)
        # Until the machine's manager answers on its bus, systemctl fails at once.
        wait_until("the machine to boot", lambda: self.run(
            "systemctl", "is-system-running", "--wait", check=False, timeout=BOOT_SECONDS).stdout.strip()
            in ("running", "degraded"), BOOT_SECONDS)

    def nspawn_log(self):
        return (self.base / "nspawn.log").read_text(errors="replace")[-2000:]

    def run(self, *argv, check=True, timeout=STEP_SECONDS):
        proc = subprocess.run(["nsenter", "-t", str(self.leader), "-a", *argv], capture_output=True, text=True,
                              timeout=timeout)
        if check:
            assert proc.returncode == 0, proc
        return proc

    def show(self, prop):
        return self.run("systemctl", "show", "-p", prop, "--value", UNIT).stdout.strip()

    def journal(self):
        """The unit's journal: systemd's lines about it, and the service's messages without
        the service's own date and time."""
        text = self.run("journalctl", "-u", UNIT, "-o", "cat", "--no-pager").stdout
        return [re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", line) for line in text.splitlines()]

    def close(self):
        if self.nspawn is not None and self.nspawn.poll() is None:
            if self.leader is not None:
                try:
                    os.kill(self.leader, signal.SIGRTMIN + 4)  # systemd: power off
                except ProcessLookupError:
                    pass
            try:
                self.nspawn.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(self.nspawn.pid, signal.SIGKILL)
                self.nspawn.wait(timeout=30)
        if self.nspawn is not None:
            self.log.close()
        if self.overlay:
            if subprocess.run(["umount", str(self.root)], capture_output=True, timeout=30).returncode != 0:
                subprocess.run(["umount", "-l", str(self.root)], capture_output=True, timeout=30)
        shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture(scope="module")
def machine():
    base = Path(tempfile.mkdtemp(prefix="pf-unit-live-"))
    m = Machine(base)
    try:
        m.pkg.mkdir()
        shutil.copy(DEB, m.pkg / DEB.name)
        for extra in os.environ.get("PF_DEB_EXTRA", "").split():
            shutil.copy(extra, m.pkg / Path(extra).name)
        os.chmod(m.pkg, 0o755)
        # The trust bundle at the unit's default path, readable by the dynamic user.
        ca = TestCA(base / "ca", name="Unit Live Test CA")
        bundle = m.root / BUNDLE
        bundle.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ca.cert_path, bundle)
        os.chmod(bundle, 0o644)
        for d in (bundle.parent, bundle.parent.parent):
            os.chmod(d, 0o755)
        # The port, set before the package starts the unit: the host's network is shared.
        m.port = free_port()
        dropin = m.root / "etc" / "systemd" / "system" / f"{UNIT}.service.d" / "port.conf"
        dropin.parent.mkdir(parents=True, exist_ok=True)
        dropin.write_text(f"[Service]\nEnvironment=LISTEN_PORT={m.port}\n")
        m.ca = ca
        m.boot()
        yield m
    finally:
        m.close()




def test_installed_package_starts_the_unit_which_serves_health_and_forwards(machine):
    debs = sorted(f"/mnt/pkg/{p.name}" for p in machine.pkg.glob("*.deb"))
    machine.run("dpkg", "-i", *debs)
    assert machine.run("systemctl", "is-enabled", UNIT).stdout.strip() == "enabled"
    answer = wait_until("the health endpoint", lambda: health(machine.port), 30)
    assert json.loads(answer.partition(b"\r\n\r\n")[2])["status"] == "healthy"

    target = forward_https(machine.port, machine.ca, "/live?q=1")
    wait_until("the request's log lines", lambda: any(
        line.startswith(f"STREAM_COMPLETE: Successfully transferred 22 bytes for GET {target}")
        for line in machine.journal()), 10)
    assert f"Proxy forwarder listening on :{machine.port}" in machine.journal()


def test_the_process_runs_in_the_units_sandbox(machine):
    pid = machine.show("MainPID")
    assert pid not in ("", "0")
    status = dict(line.split(":\t", 1) for line in machine.run("cat", f"/proc/{pid}/status").stdout.splitlines()
                  if ":\t" in line)
    uids = status["Uid"].split()
    assert len(set(uids)) == 1 and 61184 <= int(uids[0]) <= 65519, f"not a dynamic user: {uids}"
    for kind in ("CapInh", "CapPrm", "CapEff"):
        assert int(status[kind], 16) in (0, 1 << 10), (kind, status[kind])
    assert status["CapEff"] == NET_BIND_SERVICE
    assert status["CapBnd"] == NET_BIND_SERVICE
    assert status["CapAmb"] == NET_BIND_SERVICE
    assert status["NoNewPrivs"] == "1"
    assert status["Seccomp"] == "2", "no seccomp filter"


def test_stop_ends_with_status_0_and_the_stop_lines(machine):
    machine.run("systemctl", "stop", UNIT)
    assert machine.show("ActiveState") == "inactive"
    assert machine.show("ExecMainStatus") == "0"
    assert machine.show("Result") == "success"
    lines = machine.journal()
    tail = [line for line in lines if line in STOP_LINES]
    assert tail[-2:] == STOP_LINES, lines[-10:]


def test_missing_trust_bundle_fails_the_unit_after_its_restart_limit(machine):
    machine.run("rm", f"/{BUNDLE}")
    machine.run("systemctl", "reset-failed", UNIT, check=False)
    machine.run("systemctl", "start", UNIT, check=False)
    wait_until("the unit to fail", lambda: machine.show("ActiveState") == "failed", 60)
    lines = machine.journal()
    assert f"{UNIT}.service: Start request repeated too quickly." in lines, lines[-10:]
    fatal = [line for line in lines if line.startswith("Failed to load certificates at startup: ")]
    assert len(fatal) == 5, fatal  # StartLimitBurst: five starts, then no more
    assert f"/{BUNDLE}" in fatal[-1]
    assert health(machine.port) is None


def test_purge_removes_what_the_package_installed(machine):
    listed = machine.run("dpkg", "-L", UNIT).stdout.split()
    files = [p for p in listed if not (machine.root / p.lstrip("/")).is_dir()]
    assert "/usr/sbin/proxy-forwarder" in files and "/etc/default/proxy-forwarder" in files
    machine.run("dpkg", "--purge", UNIT)
    left = [p for p in files if os.path.lexists(machine.root / p.lstrip("/"))]
    assert left == []
    wants = machine.root / "etc" / "systemd" / "system" / "multi-user.target.wants" / f"{UNIT}.service"
    assert not os.path.lexists(wants)
    units = machine.run("systemctl", "list-unit-files", f"{UNIT}.service", "--no-legend", check=False).stdout
    assert not re.search(rf"^{UNIT}\.service\s", units, re.M), units
