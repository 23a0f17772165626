"""Fixtures of the end-to-end tests (the harness itself is in the modules beside this file:
service.py runs and talks to the service, certs.py makes certificates, ports.py finds free
ports, servers.py holds the loopback servers: origins, proxies). Every process started here is killed by
pid at teardown.

  test_ca                                                                   [fixture]
      A TestCA for the session, its certificate the default platform trust bundle.
  start_service(env=None, listen_port=<free port>, trust_bundle=<test CA>)  [fixture]
      Starts the binary with service_environment(trust_bundle, <a depot path that does not
      exist>, listen_port, env); listen_port=None leaves LISTEN_PORT unset. Returns a Service.
  service                                                                   [fixture]
      A Service started with the defaults, its listening line read and already
      accepting on svc.port.
"""

import re

import pytest

# The harness's own checks report their operands, as those of the tests do.
pytest.register_assert_rewrite("e2e.certs", "e2e.ports", "e2e.servers", "e2e.service")

from e2e.certs import TestCA  # noqa: E402
from e2e.ports import free_port  # noqa: E402
from e2e.service import Service, service_environment  # noqa: E402


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    return TestCA(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def start_service(tmp_path, test_ca):
    started = []
    default_port = object()

    def start(env=None, listen_port=default_port, trust_bundle=None):
        if listen_port is default_port:
            listen_port = free_port()
        svc = Service(service_environment(trust_bundle or test_ca.cert_path, tmp_path / "no-such-depot.pem",
                                          listen_port, env))
        started.append(svc)
        return svc

    yield start
    for svc in started:
        svc.kill()


@pytest.fixture
def service(start_service):
    svc = start_service()
    svc.wait_for_line(re.compile(r"^Proxy forwarder listening on :"))
    svc.wait_for_port()
    return svc
