"""A loopback HTTP/HTTPS server for the tests: serves files below a root directory and misbehaves
on request, chosen by leading segments of the request path (they compose, left to right):

  status/<code>/...      answers <code> with a body of `refused_body_size` bytes (none for 204)
  retry-after/<code>/<value>/...    answers <code> with "Retry-After: <value>" (percent-decoded)
  x-retry-after/<code>/<value>/...  the same with "X-Retry-After: <value>"
  redirect/<n>/...       302 to /redirect/<n-1>/... ; at 0 goes on with the rest
  redirect-file/...      302 to file://<root>/<rest>, the very file on disk
  gzip/...               the rest served gzip-encoded, whatever the request offered
  stall/...              headers and half the body, then silence until the server stops
  stall-headers/...      reads the request and never answers
  slow/<ms>/...          the body in 1 KiB pieces, <ms> milliseconds apart
  first/<n>/<mode>/...   the first <n> requests for this exact path get <mode>; later ones the rest
  half/...               headers of the whole file, half its body, then the connection is closed
                         (`on_half` is called with the request path just before)
  no-if-range/...        answers a Range request with 206 whatever If-Range says
  cut/<name>/...         the file named <name> as by half/, every other file whole

Files carry an ETag; a request with "Range: bytes=N-" gets 206 and the rest of the file when its
If-Range matches (or there is none), the whole file with 200 otherwise.

Everything else is a file below the root (404 when missing). Every request is recorded.

GET /__requests__ lists the recorded requests as JSON. Run as a script (for the unit tests), it
serves until GET /__quit__ or --lifetime seconds:
  http_server.py --root DIR --port-file FILE [--cert CERT --key KEY] [--lifetime S]
                 [--refused-body-size BYTES]
"""
import argparse
import gzip
import json
import http.server
import os
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse
from pathlib import Path


class Request:
    def __init__(self, path, headers):
        self.path = path
        self.headers = headers
        self.body_complete = None  # for refused statuses: whether the whole body was sent
        self.sent = 0  # bytes of file body sent
        self.done = threading.Event()  # set when the handler has finished with the request

    def as_dict(self):
        return {"path": self.path, "headers": self.headers, "body_complete": self.body_complete,
                "sent": self.sent}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestStorage/1.0"

    def log_message(self, *args):  # quiet
        pass

    def handle(self):
        try:
            super().handle()
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError, socket.timeout):
            pass  # a client that hung up

    def do_GET(self):
        owner = self.server.owner
        if self.path == "/__quit__":
            self._send(200, b"bye")
            threading.Thread(target=owner.stop, daemon=True).start()
            return
        if self.path == "/__requests__":
            with owner.lock:
                listing = [r.as_dict() for r in owner.requests]
            self._send(200, json.dumps(listing).encode())
            return
        record = Request(self.path, dict(self.headers.items()))
        with owner.lock:
            owner.requests.append(record)
            owner.counts[self.path] = owner.counts.get(self.path, 0) + 1
            count = owner.counts[self.path]
        try:
            self._route(self.path.split("?")[0].lstrip("/").split("/"), record, count)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True
        finally:
            record.done.set()

    # ---- routing ----
    def _route(self, parts, record, count):
        owner = self.server.owner
        options = {}
        while parts:
            head = parts[0]
            if head == "status" and len(parts) > 1:
                return self._refuse(int(parts[1]), record)
            if head in ("retry-after", "x-retry-after") and len(parts) > 2:
                name = "Retry-After" if head == "retry-after" else "X-Retry-After"
                return self._send(int(parts[1]), b"come back later",
                                  {name: urllib.parse.unquote(parts[2])})
            if head == "redirect" and len(parts) > 1:
                n = int(parts[1])
                if n > 0:
                    return self._redirect("/" + "/".join(["redirect", str(n - 1)] + parts[2:]))
                parts = parts[2:]
                continue
            if head == "redirect-file":
                return self._redirect("file://" + str(owner.root / "/".join(parts[1:])))
            if head == "gzip":
                return self._serve(parts[1:], encode=True)
            if head == "cut" and len(parts) > 1:
                if parts[-1] == parts[1]:
                    options["half"] = True
                parts = parts[2:]
                continue
            if head in ("half", "no-if-range"):
                options[head] = True
                parts = parts[1:]
                continue
            if head == "stall":
                return self._serve(parts[1:], stall=True)
            if head == "stall-headers":
                owner.stopping.wait(120)
                self.close_connection = True
                return None
            if head == "slow" and len(parts) > 1:
                return self._serve(parts[2:], delay=int(parts[1]) / 1000.0)
            if head == "first" and len(parts) > 2:
                n = int(parts[1])
                mode_length = {"status": 2, "redirect": 2, "slow": 2, "cut": 2, "retry-after": 3,
                               "x-retry-after": 3}.get(parts[2], 1)
                if count <= n:
                    parts = parts[2:]
                else:
                    parts = parts[2 + mode_length:]
                continue
            break
        if options:
            return self._stream(self._file(parts), record, half=options.get("half", False),
                                honour_if_range=not options.get("no-if-range", False))
        return self._serve(parts, record=record)

    # ---- answers ----
    def _send(self, code, body, headers=None):
        self.send_response(code)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if code != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code != 204:
            self.wfile.write(body)

    def _redirect(self, location):
        self._send(302, b"moved", {"Location": location})

    def _refuse(self, code, record):
        size = 0 if code == 204 else self.server.owner.refused_body_size
        record.body_complete = False
        self.send_response(code)
        if code == 206:
            self.send_header("Content-Range", f"bytes 0-{max(size - 1, 0)}/{size * 2}")
        if code != 204:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = b"r" * 65536
        left = size
        while left > 0:
            piece = chunk[:min(left, len(chunk))]
            self.wfile.write(piece)
            left -= len(piece)
        self.wfile.flush()
        record.body_complete = True

    def _file(self, parts):
        return self.server.owner.root.joinpath(*[urllib.parse.unquote(p) for p in parts if p])

    def _serve(self, parts, encode=False, stall=False, delay=None, record=None):
        owner = self.server.owner
        path = self._file(parts)
        if not path.is_file():
            return self._send(404, b"not found")
        if not (encode or stall or delay is not None):
            return self._stream(path, record)
        body = path.read_bytes()
        headers = {}
        if encode:
            body = gzip.compress(body)
            headers["Content-Encoding"] = "gzip"
        self.send_response(200)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if stall:
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            owner.stopping.wait(120)
            self.close_connection = True
            return None
        if delay is None:
            self.wfile.write(body)
            return None
        for offset in range(0, len(body), 1024):
            self.wfile.write(body[offset:offset + 1024])
            self.wfile.flush()
            if owner.stopping.wait(delay):
                self.close_connection = True
                return None
        return None

    def _stream(self, path, record=None, half=False, honour_if_range=True):
        """A file of any size, read from disk as it is sent; ranges "bytes=N-" are honoured."""
        if not path.is_file():
            return self._send(404, b"not found")
        stat = path.stat()
        size = stat.st_size
        etag = f'"{stat.st_ino:x}-{stat.st_mtime_ns:x}-{size:x}"'
        start = 0
        wanted = self.headers.get("Range", "")
        guard = self.headers.get("If-Range")
        if wanted.startswith("bytes=") and wanted.endswith("-") and \
                (guard is None or guard == etag or not honour_if_range):
            start = int(wanted[len("bytes="):-1])
        if start >= size and start > 0:
            return self._send(416, b"", {"Content-Range": f"bytes */{size}"})
        self.send_response(206 if start else 200)
        self.send_header("ETag", etag)
        owner = self.server.owner
        for name, value in owner.extra_headers.get(path.relative_to(owner.root).as_posix(),
                                                   {}).items():
            self.send_header(name, value)
        if start:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        end = size // 2 if half else size
        with open(path, "rb") as source:
            source.seek(start)
            position = start
            while position < end:
                block = source.read(min(1 << 20, end - position))
                if not block:
                    break
                self.wfile.write(block)
                position += len(block)
                if record is not None:
                    record.sent += len(block)
        if half:
            self.wfile.flush()
            # Before the client can see the end of the connection and try again.
            callback = self.server.owner.on_half
            if callback is not None:
                callback(self.path)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        return None


class HttpServer:
    """A threaded server on 127.0.0.1 and a free port; `cert`/`key` make it HTTPS."""

    def __init__(self, root, cert=None, key=None):
        self.root = Path(root).resolve()
        self.requests = []
        self.counts = {}
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.refused_body_size = 65536
        self.on_half = None  # called when a "half/" answer is about to close its connection
        # Headers added to the answers for a file: its path below the root -> {name: value}.
        self.extra_headers = {}
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.owner = self
        self.scheme = "http"
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._stopped = False

    def url(self, path=""):
        return f"{self.scheme}://127.0.0.1:{self.port}/{path.lstrip('/')}"

    def paths(self):
        with self.lock:
            return [r.path for r in self.requests]

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        if self._stopped:
            return
        self._stopped = True
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def make_self_signed(directory, host="127.0.0.1"):
    """A self-signed certificate and key for `host`, made with openssl; returns (cert, key)."""
    directory = Path(directory)
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={host}", "-addext", f"subjectAltName=IP:{host}",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return str(cert), str(key)


def make_signed(directory, ca_cert, ca_key, host="127.0.0.1"):
    """A certificate for `host` issued by the given certificate authority; returns (cert, key)."""
    directory = Path(directory)
    cert, key = directory / "server.pem", directory / "server.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={host}", "-addext", f"subjectAltName=IP:{host}",
                    "-addext", "basicConstraints=critical,CA:FALSE",
                    "-CA", str(ca_cert), "-CAkey", str(ca_key),
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return str(cert), str(key)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=300.0)
    parser.add_argument("--refused-body-size", type=int, default=65536)
    args = parser.parse_args()
    server = HttpServer(args.root, args.cert, args.key)
    server.refused_body_size = args.refused_body_size
    server.start()
    temporary = args.port_file + ".part"
    Path(temporary).write_text(str(server.port))
    os.replace(temporary, args.port_file)
    deadline = time.monotonic() + args.lifetime
    while not server.stopping.wait(0.2):
        if time.monotonic() > deadline:
            server.stop()
    server.thread.join(5)


if __name__ == "__main__":
    main()
