"""A small HTTP proxy on 127.0.0.1 for the tests: it forwards plain requests (absolute-form
targets) and tunnels CONNECT for HTTPS, and records every request it was asked to forward with the
credentials it was given. With `user`/`password` it answers 407 to a request without them."""
import base64
import select
import socket
import threading


class Forwarded:
    def __init__(self, method, target, authorization):
        self.method = method
        self.target = target
        self.authorization = authorization  # the Proxy-Authorization header, or None

    def __repr__(self):
        return f"{self.method} {self.target}"


class HttpProxy:
    def __init__(self, user=None, password=None):
        self.requests = []
        self.lock = threading.Lock()
        self.expected = None
        if user is not None:
            token = base64.b64encode(f"{user}:{password}".encode()).decode()
            self.expected = f"Basic {token}"
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def url(self, user=None, password=None):
        credentials = f"{user}:{password}@" if user is not None else ""
        return f"http://{credentials}{self.address}"

    def forwarded(self):
        with self.lock:
            return list(self.requests)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        try:
            self.listener.close()
        except OSError:
            pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- serving ----
    def _accept(self):
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    @staticmethod
    def _read_head(sock):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None, b""
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        return head.decode("latin-1").split("\r\n"), rest

    def _serve(self, client):
        with client:
            lines, rest = self._read_head(client)
            if not lines:
                return
            method, target, version = lines[0].split(" ", 2)
            headers = [line for line in lines[1:] if line]
            authorization = next((line.split(":", 1)[1].strip() for line in headers
                                  if line.lower().startswith("proxy-authorization:")), None)
            with self.lock:
                self.requests.append(Forwarded(method, target, authorization))
            if self.expected is not None and authorization != self.expected:
                client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                               b"Proxy-Authenticate: Basic realm=\"test\"\r\n"
                               b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                return
            if method == "CONNECT":
                host, port = target.rsplit(":", 1)
                with socket.create_connection((host, int(port))) as upstream:
                    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    upstream.sendall(rest)
                    self._pipe(client, upstream)
                return
            # An absolute-form target: forward it in origin form, one request per connection.
            without_scheme = target.split("://", 1)[1]
            authority, _, path = without_scheme.partition("/")
            host, _, port = authority.partition(":")
            kept = [line for line in headers
                    if not line.lower().startswith(("proxy-", "connection:"))]
            request = "\r\n".join([f"{method} /{path} {version}", *kept, "Connection: close",
                                   "", ""]).encode("latin-1")
            with socket.create_connection((host, int(port or 80))) as upstream:
                upstream.sendall(request + rest)
                self._pipe(client, upstream)

    @staticmethod
    def _pipe(a, b):
        sockets = [a, b]
        while True:
            readable, _, _ = select.select(sockets, [], [], 30)
            if not readable:
                return
            for sock in readable:
                try:
                    data = sock.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                (b if sock is a else a).sendall(data)
