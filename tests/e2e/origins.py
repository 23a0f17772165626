"""Small origin servers for end-to-end tests, on loopback, plain or TLS.

  Origin(respond, tls=None)   a threaded server on a free port. `respond(request, conn)`
                              gets each request head (a Request) and returns the bytes
                              of the reply, or None after writing to `conn` itself;
                              returning `CLOSE` + bytes closes the connection after them.
      .port, .requests (every Request received), .connections (count accepted)
      .url(path) -> "http(s)://127.0.0.1:<port><path>", .close()
  Request: .method, .target, .version, .headers (list of (name, value) as received), .raw,
           .rest (bytes read after the head; a `respond` that reads the body itself takes
           them from here and leaves what belongs to the next request)
  reply(status=200, body=b"", headers=(), reason="OK") -> bytes with Content-Length
  server_tls_context(cert_path, key_path) -> ssl.SSLContext for Origin(tls=...)
  pump(src, dst)              copies bytes from src to dst until either side ends, then
                              shuts both down (one direction of a relay)
"""

import socket
import ssl
import threading

CLOSE = b"\x00close\x00"


class Request:
    def __init__(self, raw):
        self.raw = raw
        head = raw.decode("latin-1").split("\r\n")
        self.method, self.target, self.version = head[0].split(" ", 2)
        self.headers = []
        for line in head[1:]:
            if line:
                name, _, value = line.partition(":")
                self.headers.append((name, value.strip()))

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None


def reply(status=200, body=b"", headers=(), reason="OK"):
    head = f"HTTP/1.1 {status} {reason}\r\nContent-Length: {len(body)}\r\n"
    head += "".join(f"{n}: {v}\r\n" for n, v in headers)
    return head.encode("latin-1") + b"\r\n" + body


def pump(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def server_tls_context(cert_path, key_path):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert_path), str(key_path))
    return ctx


class Origin:
    def __init__(self, respond, tls=None):
        self.respond = respond
        self.tls = tls
        self.requests = []
        self.connections = 0
        self._lock = threading.Lock()
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(128)
        self.port = self._sock.getsockname()[1]
        self._open = []
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path="/"):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}{path}"

    def _accept(self):
        while not self._closed:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
                self._open.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(30)
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
                with self._lock:
                    self._open.append(conn)
            buf = b""
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                head, buf = buf.split(b"\r\n\r\n", 1)
                request = Request(head)
                request.rest = buf
                with self._lock:
                    self.requests.append(request)
                out = self.respond(request, conn)
                buf = request.rest
                if out is None:
                    return
                close = out.startswith(CLOSE)
                conn.sendall(out[len(CLOSE):] if close else out)
                if close:
                    return
        except (OSError, ssl.SSLError):
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def close(self):
        self._closed = True
        self._sock.close()
        with self._lock:
            for c in self._open:
                try:
                    c.close()
                except OSError:
                    pass
