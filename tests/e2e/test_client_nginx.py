"""The outbound client against nginx on loopback: kept-alive connections and nginx's own
gzip (chunked) replies."""

import gzip
import shutil
import subprocess
import time

import pytest

from e2e.ports import free_port, wait_for_listener
from e2e.client_origin import fetch

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

CONFIG = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
    log_format reqs '$connection $connection_requests $request';
    access_log {dir}/access.log reqs;
    client_body_temp_path {dir}/tmp;
    proxy_temp_path {dir}/tmp;
    fastcgi_temp_path {dir}/tmp;
    uwsgi_temp_path {dir}/tmp;
    scgi_temp_path {dir}/tmp;
    gzip on;
    gzip_min_length 1;
    gzip_types text/plain;
    default_type text/plain;
    server {{
        listen 127.0.0.1:{port};
        root {dir}/www;
    }}
}}
"""


@pytest.fixture
def nginx(tmp_path):
    port = free_port()
    (tmp_path / "www").mkdir()
    (tmp_path / "tmp").mkdir()
    (tmp_path / "www" / "page.txt").write_bytes(b"nginx page line\n" * 2000)
    (tmp_path / "nginx.conf").write_text(CONFIG.format(dir=tmp_path, port=port))
    proc = subprocess.Popen([NGINX, "-c", str(tmp_path / "nginx.conf"), "-p", str(tmp_path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_listener(port, proc, describe=lambda: (tmp_path / "error.log").read_text())
    yield port, tmp_path
    proc.terminate()
    proc.wait(timeout=10)


def access_log(path, count):
    deadline = time.monotonic() + 10
    while True:
        lines = (path / "access.log").read_text().splitlines() if (path / "access.log").exists() else []
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)  # nginx writes its log after the reply


def test_gzip_from_nginx_is_decoded_over_one_kept_alive_connection(nginx):
    port, path = nginx
    got = fetch("GET", f"http://127.0.0.1:{port}/page.txt", "--rounds", 3)
    for r in got.responses:
        assert r["status"] == 200 and r["body"] == "nginx page line\n" * 2000
        names = [n for n, _ in r["headers"]]
        assert "Content-Encoding" not in names and "Transfer-Encoding" not in names
    lines = access_log(path, 3)
    assert [l.split()[:2] for l in lines] == [[lines[0].split()[0], str(i)] for i in (1, 2, 3)]


def test_a_caller_that_asks_for_gzip_gets_nginx_bytes_as_sent(nginx):
    port, _ = nginx
    r = fetch("GET", f"http://127.0.0.1:{port}/page.txt", "-H", "Accept-Encoding: gzip").one
    assert ["Content-Encoding", "gzip"] in r["headers"]
    assert gzip.decompress(r["body"].encode("latin-1")) == b"nginx page line\n" * 2000
