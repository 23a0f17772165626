"""Configuration texts of the processes a run starts: the nginx origin (plain and TLS
listeners), nginx as a Host-routed forwarder, HAProxy as a reverse proxy and HAProxy doing
the forwarder's work (routed by X-Forwarded-Proto, a log line per request, at most two idle
upstream connections kept)."""

import os


def nginx_common(d, name):
    tmp = d / f"{name}-tmp"
    tmp.mkdir()
    os.chmod(tmp, 0o777)
    return f"""
worker_processes 1;
worker_rlimit_nofile 20000;
pid {d}/{name}.pid;
error_log {d}/{name}.err warn;
events {{ worker_connections 16000; }}
"""  , f"""
    access_log off;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    keepalive_timeout 300s;
    keepalive_requests 1000000;
"""


def origin_config(d, ports):
    top, http_common = nginx_common(d, "origin")
    return top + f"""
http {{
{http_common}
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    server {{
        listen 127.0.0.1:{ports['origin_http']} backlog=4096;
        listen 127.0.0.1:{ports['origin_https']} ssl backlog=4096;
        ssl_certificate {d}/origin.pem;
        ssl_certificate_key {d}/origin.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        root {d}/www;
    }}
    # The accepted connections, read by the run to count the proxies' upstream dials.
    server {{
        listen 127.0.0.1:{ports['origin_status']};
        location = /status {{ stub_status; }}
    }}
}}
"""


def nginx_proxy_config(d, ports, keepalive):
    top, http_common = nginx_common(d, "nginx")
    plain, tls = ports["origin_http"], ports["origin_https"]
    upstream = f"keepalive {keepalive}; keepalive_requests 1000000; keepalive_timeout 300s;"
    return top + f"""
http {{
{http_common}
    upstream origin_plain {{ server 127.0.0.1:{plain}; {upstream} }}
    upstream origin_tls {{ server 127.0.0.1:{tls}; {upstream} }}
    # Routed by Host and X-Forwarded-Proto (absent means https), like the forwarder.
    map "$http_x_forwarded_proto|$http_host" $forward_to {{
        default "";
        "http|127.0.0.1:{plain}" http://origin_plain;
        "https|127.0.0.1:{tls}" https://origin_tls;
        "|127.0.0.1:{tls}" https://origin_tls;
    }}
    server {{
        listen 127.0.0.1:{ports['nginx']} backlog=4096;
        location / {{
            if ($forward_to = "") {{ return 421; }}
            proxy_pass $forward_to;
            proxy_http_version 1.1;
            proxy_set_header Host $http_host;
            proxy_set_header Connection "";
            proxy_max_temp_file_size 0;
            proxy_ssl_trusted_certificate {d}/ca.pem;
            proxy_ssl_verify on;
            proxy_ssl_name localhost;
            proxy_ssl_session_reuse on;
        }}
    }}
}}
"""


def haproxy_common(log=False):
    """global and defaults of both HAProxy processes; `log`: a line per request to standard output."""
    global_log = "\n    log stdout format raw local0 info" if log else ""
    defaults_log = "\n    log global\n    option httplog" if log else ""
    return f"""
global
    nbthread 1
    maxconn 8000{global_log}
defaults
    mode http{defaults_log}
    maxconn 8000
    timeout connect 5s
    timeout client 300s
    timeout server 300s
    timeout http-keep-alive 300s
    http-reuse always
"""


def haproxy_backends(d, ports, server_options=""):
    tls = f"ssl verify required ca-file {d}/ca.pem verifyhost localhost"
    return f"""backend origin_plain
    server origin 127.0.0.1:{ports['origin_http']}{server_options}
backend origin_tls
    server origin 127.0.0.1:{ports['origin_https']} {tls}{server_options}
"""


def haproxy_config(d, ports):
    return haproxy_common() + f"""frontend plain
    bind 127.0.0.1:{ports['haproxy_http']}
    default_backend origin_plain
frontend tls
    bind 127.0.0.1:{ports['haproxy_https']}
    default_backend origin_tls
""" + haproxy_backends(d, ports)


def haproxy_forwarder_config(d, ports):
    return haproxy_common(log=True) + f"""frontend forward
    bind 127.0.0.1:{ports['haproxy_fwd']}
    use_backend origin_plain if {{ req.hdr(x-forwarded-proto) -m str http }}
    default_backend origin_tls
""" + haproxy_backends(d, ports, " pool-max-conn 2")
