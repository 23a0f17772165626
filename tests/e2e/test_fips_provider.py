"""The service on OpenSSL's FIPS provider: PF_OPENSSL_CONF names an OpenSSL configuration that
activates it (scripts/fips-provider writes one; scripts/fips-stage runs these tests with the
TLS policy and upstream suites on it). Without PF_OPENSSL_CONF only the stand-in case runs.
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest
from e2e.service import BINARY, PASSED_THROUGH, PROVIDER_CONF, provider_environment

PROBE = Path(os.environ.get("PF_TLS_PROBE", BINARY.parent / "tests" / "tools" / "tls-probe" / "tls-probe"))
TIMEOUT = 20
needs_provider = pytest.mark.skipif(
    not PROVIDER_CONF, reason="needs PF_OPENSSL_CONF, a configuration with the FIPS provider (scripts/fips-stage)")


def module_of(conf):
    """The provider module a configuration names (its `module = PATH` line)."""
    found = re.search(r"^\s*module\s*=\s*(\S+)\s*$", Path(conf).read_text(), re.M)
    assert found, f"no module line in {conf}"
    return Path(found.group(1))


def crypto_module(env):
    full = {k: os.environ[k] for k in PASSED_THROUGH if k in os.environ}
    proc = subprocess.run([str(PROBE), "--module"], capture_output=True, text=True, timeout=TIMEOUT,
                          env=full | env)
    assert proc.returncode == 0, proc
    return proc.stdout


def test_without_a_provider_the_stand_in_layer_runs():
    assert crypto_module({}) == "module stand-in layer, fips=no\n"


@needs_provider
def test_the_provider_runs_in_fips_mode():
    assert re.fullmatch(r"module OpenSSL FIPS Provider 3\.\d+\.\d+, fips=yes\n",
                        crypto_module(provider_environment()))


@needs_provider
def test_the_service_maps_the_provider_module(service):
    module = module_of(PROVIDER_CONF).resolve()
    maps = Path(f"/proc/{service.pid}/maps").read_text()
    assert str(module) in maps


@pytest.fixture
def provider_copy(tmp_path):
    """The provider's folder copied to a temporary one, its configuration pointing there."""
    source = Path(PROVIDER_CONF).parent
    copy = tmp_path / "provider"
    shutil.copytree(source, copy)
    conf = copy / "openssl.cnf"
    conf.write_text(conf.read_text().replace(str(source.resolve()), str(copy)).replace(str(source), str(copy)))
    assert module_of(conf) == copy / "fips.so"
    return copy


def flip_a_byte(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))


def stops_with(svc, cause):
    assert svc.wait_exit(timeout=TIMEOUT) == 1
    assert svc.lines == []
    err = svc.wait_for_stderr(TIMEOUT).decode()
    assert err.startswith("FIPS provider not loaded: ") and err.count("\n") == 1, err
    assert cause.search(err), err


def test_fips_properties_without_a_fips_provider_stop_the_process(start_service, tmp_path):
    conf = tmp_path / "openssl.cnf"
    conf.write_text("openssl_conf = init\n[init]\nalg_section = algorithms\n"
                    "[algorithms]\ndefault_properties = fips=yes\n")
    stops_with(start_service(env={"OPENSSL_CONF": str(conf)}), re.compile("activates no FIPS provider"))


@needs_provider
@pytest.mark.parametrize("fault, cause", [
    ("module missing", re.compile(r"could not load the shared library \(filename\(\S*/fips\.so\)")),
    ("one byte changed", re.compile(r"module integrity failure")),
])
def test_a_provider_that_does_not_load_stops_the_process_with_openssls_cause(start_service, provider_copy,
                                                                             fault, cause):
    module = provider_copy / "fips.so"
    if fault == "module missing":
        module.unlink()
    else:
        flip_a_byte(module)
    stops_with(start_service(env={"OPENSSL_CONF": str(provider_copy / "openssl.cnf")}), cause)
