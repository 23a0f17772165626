"""Loopback servers for the end-to-end, load and package tests: one base, the servers built
on it, and the small pieces of HTTP they share.

  LoopbackServer(tls=None)    listens on 127.0.0.1 at a free port. An accept thread starts one
                              thread per connection, which sets the connection's timeout
                              (.timeout seconds, so every wait on a peer is bounded), calls
                              .before_handshake(index) and wraps the socket when `tls` (an
                              ssl.SSLContext) is given, then calls .handle(sock, index).
      .port, .tls, .connections (count accepted), .url(path="/", host="127.0.0.1"),
      .track(sock) -> sock         closed by .close() as well (a socket a handler opened)
      .close()                     stops accepting, shuts down and closes every socket,
                                   joins the threads within a bound
  Origin(respond, tls=None)   a scripted origin. `respond(request, sock)` gets each request
                              head (a Request) and returns the bytes of the reply, or None
                              after writing to `sock` itself (the connection then ends);
                              returning `CLOSE` + bytes closes the connection after them.
      .requests (every Request received), .peer_closed (connections the peer ended),
      .wait_requests(n, timeout), .wait_closed(n, timeout)
      subclasses change .answer(request) (how `respond` is called) and .ends_on_none
  RecordingProxy(answer="tunnel")  an HTTP proxy that records the head of every request:
                              "tunnel": CONNECT opens a relay to the target, other requests
                              get 200 "recorded"; "silent": reads the head and says nothing
                              until the client leaves (.client_left is set); bytes: written
                              as the whole answer, then the connection is closed.
      .heads (raw heads), .requests() -> [Request]
  Request: .method, .target, .version, .headers (list of (name, value) as received),
           .header(name), .raw (= .head), .sock, .conn (index of its connection), .index
           (request number on it), .rest (bytes read after the head; a `respond` that reads
           the body itself takes them from here and leaves what belongs to the next
           request), .read_body() -> the request body (Content-Length or chunked)
  closing(make)               the body of a fixture: yields a function that makes a server with
                              make(*args) and closes every server it made at teardown
  read_head(sock, buf) -> (head, rest) or None when the peer ends first
  reply(status=200, body=b"", headers=(), reason="OK", length=True) -> bytes, with a
                              Content-Length unless length is False
  server_tls_context(cert_path, key_path) -> ssl.SSLContext for a server's tls
  pump(src, dst)              copies bytes from src to dst until either side ends, then
                              shuts both down (one direction of a relay)
  relay(a, b, pending=b"", timeout=30)  both directions between a and b (pending is sent to b
                              first) until both end; closes b
"""

import socket
import ssl
import threading
import time

CLOSE = b"\x00close\x00"
JOIN_SECONDS = 10  # how long close() waits for the threads of a server


class Request:
    def __init__(self, raw, rest=b"", sock=None, conn=0, index=0):
        self.raw = self.head = raw
        self.rest, self.sock, self.conn, self.index = rest, sock, conn, index
        lines = raw.decode("latin-1").split("\r\n")
        self.method, self.target, self.version = lines[0].split(" ", 2)
        self.headers = []
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                self.headers.append((name, value.strip()))

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("peer closed within the body")
        self.rest += chunk

    def _read(self, n):
        while len(self.rest) < n:
            self._more()
        data, self.rest = self.rest[:n], self.rest[n:]
        return data

    def _line(self):
        while b"\r\n" not in self.rest:
            self._more()
        line, self.rest = self.rest.split(b"\r\n", 1)
        return line

    def read_body(self):
        if self.header("Content-Length"):
            return self._read(int(self.header("Content-Length")))
        if (self.header("Transfer-Encoding") or "").lower() != "chunked":
            return b""
        body = b""
        while True:
            size = int(self._line().split(b";")[0], 16)
            if size == 0:
                while self._line():
                    pass
                return body
            body += self._read(size)
            self._read(2)


def read_head(sock, buf=b""):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head, rest


def reply(status=200, body=b"", headers=(), reason="OK", length=True):
    head = f"HTTP/1.1 {status} {reason}\r\n"
    if length:
        head += f"Content-Length: {len(body)}\r\n"
    head += "".join(f"{n}: {v}\r\n" for n, v in headers)
    return head.encode("latin-1") + b"\r\n" + body


def _shutdown(sock):
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)  # the TCP socket, also under TLS
    except OSError:
        pass


def pump(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        _shutdown(s)


def relay(a, b, pending=b"", timeout=30):
    if pending:
        b.sendall(pending)
    back = threading.Thread(target=pump, args=(b, a), daemon=True)
    back.start()
    pump(a, b)
    back.join(timeout)
    b.close()


def server_tls_context(cert_path, key_path):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert_path), str(key_path))
    return ctx


def closing(make):
    started = []

    def start(*args, **kwargs):
        server = make(*args, **kwargs)
        started.append(server)
        return server

    yield start
    for server in started:
        server.close()


class LoopbackServer:
    timeout = 30  # seconds any wait on a connection may take
    before_handshake = None  # called with a connection's index before its TLS handshake

    def __init__(self, tls=None):
        self.tls = tls
        self.connections = 0
        self._cond = threading.Condition()
        self._open = []
        self._threads = []
        self._closed = False
        self._listener = socket.create_server(("127.0.0.1", 0), backlog=128)
        self.port = self._listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def url(self, path="/", host="127.0.0.1"):
        return f"{'https' if self.tls else 'http'}://{host}:{self.port}{path}"

    def track(self, sock):
        with self._cond:
            self._open.append(sock)
        if self._closed:
            _shutdown(sock)
        return sock

    def handle(self, sock, index):
        raise NotImplementedError

    def _accept(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            with self._cond:
                if self._closed:
                    sock.close()
                    return
                index = self.connections
                self.connections += 1
                self._open.append(sock)
                thread = threading.Thread(target=self._connection, args=(sock, index), daemon=True)
                self._threads.append(thread)
            thread.start()

    def _connection(self, sock, index):
        try:
            sock.settimeout(self.timeout)
            if self.tls:
                if self.before_handshake:
                    self.before_handshake(index)
                sock = self.track(self.tls.wrap_socket(sock, server_side=True))
            self.handle(sock, index)
        except (OSError, EOFError):  # ssl.SSLError is an OSError
            return
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def close(self):
        with self._cond:
            self._closed = True
        _shutdown(self._listener)  # wakes the accepting thread
        self._listener.close()
        self._acceptor.join(JOIN_SECONDS)
        with self._cond:
            socks, threads = list(self._open), list(self._threads)
        for s in socks:
            _shutdown(s)  # wakes a thread that waits on it
            try:
                s.close()
            except OSError:
                pass
        deadline = time.monotonic() + JOIN_SECONDS
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))


class Origin(LoopbackServer):
    ends_on_none = True  # a `respond` that returned None has ended the exchange

    def __init__(self, respond, tls=None):
        self.respond = respond
        self.requests = []
        self.peer_closed = 0
        super().__init__(tls)

    def answer(self, request):
        return self.respond(request, request.sock)

    def handle(self, sock, conn):
        buf, index = b"", 0
        while True:
            got = read_head(sock, buf)
            if got is None:
                with self._cond:
                    self.peer_closed += 1
                    self._cond.notify_all()
                return
            request = Request(got[0], got[1], sock, conn, index)
            with self._cond:
                self.requests.append(request)
                self._cond.notify_all()
            out = self.answer(request)
            buf, index = request.rest, index + 1
            if out is None:
                if self.ends_on_none:
                    return
                continue
            close = out.startswith(CLOSE)
            sock.sendall(out[len(CLOSE):] if close else out)
            if close:
                return

    def _wait(self, count, n, timeout, what):
        deadline = time.monotonic() + timeout
        with self._cond:
            while count() < n:
                left = deadline - time.monotonic()
                assert left > 0, f"only {count()} of {n} {what}"
                self._cond.wait(left)

    def wait_requests(self, n, timeout=10):
        """Until `n` request heads have arrived."""
        self._wait(lambda: len(self.requests), n, timeout, "requests arrived")

    def wait_closed(self, n, timeout=10):
        """Until the peer has ended `n` connections (it closed or half-closed them)."""
        self._wait(lambda: self.peer_closed, n, timeout, "connections ended by the client")


class RecordingProxy(LoopbackServer):
    timeout = 120

    def __init__(self, answer="tunnel"):
        self.answer = answer
        self.heads = []
        self.client_left = threading.Event()
        super().__init__()

    def requests(self):
        return [Request(h) for h in self.heads]

    def handle(self, sock, index):
        buf = b""
        while (got := read_head(sock, buf)) is not None:
            head, buf = got
            self.heads.append(head)
            if self.answer == "silent":
                while sock.recv(65536):
                    pass
                self.client_left.set()
                return
            if isinstance(self.answer, bytes):
                sock.sendall(self.answer)
                return
            if head.startswith(b"CONNECT "):
                host, port = head.split(b" ")[1].decode().rsplit(":", 1)
                upstream = self.track(socket.create_connection((host.strip("[]"), int(port)), timeout=10))
                sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                relay(sock, upstream, buf)
                return
            sock.sendall(reply(200, b"recorded"))
