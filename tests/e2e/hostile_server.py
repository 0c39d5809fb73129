"""A hostile storage server for the tests, over HTTP and FTP on 127.0.0.1, run on threads of the
test process. Each published file is served in one of these modes:

  plain     the file as it is (HTTP with its Content-Length, FTP with its SIZE)
  trickle   the first bytes of the file, one byte every `trickle_interval` seconds, for ever
  endless   bytes without end (HTTP without a length, FTP without SIZE)
  held      the file as it is, sent up to `hold_at` bytes; `hold_reached` is set there and the
            rest follows once `hold_release` is set
  paced     bytes without end at `paced_rate` bytes a second, in pieces ten times a second
  declared  a declared length of 8 GiB (Content-Length or SIZE), then bytes without end
  gzip      HTTP only: `Content-Encoding: gzip` over `bomb_megabytes` MiB of zeros, about a
            thousandth of that on the wire

Every request is answered until the client hangs up; `stop()` ends the servers.
"""
import http.server
import socket
import socketserver
import threading
import time
import zlib

EIGHT_GIB = 8 << 30
BLOCK = b"\0" * 65536


def gzip_of_zeros(megabytes):
    """A gzip stream that decodes to `megabytes` MiB of zeros."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    parts = [compressor.compress(b"\0" * (1 << 20)) for _ in range(megabytes)]
    parts.append(compressor.flush())
    return b"".join(parts)


class HostileServer:
    def __init__(self, trickle_interval=0.9, bomb_megabytes=256, paced_rate=1200):
        self.files = {}   # name -> (mode, bytes)
        self.trickle_interval = trickle_interval
        self.paced_rate = paced_rate
        self.hold_at = 0
        self.hold_reached = threading.Event()
        self.hold_release = threading.Event()
        self._bomb = gzip_of_zeros(bomb_megabytes)
        self.stopping = threading.Event()
        self.http = _ThreadingHttp(("127.0.0.1", 0), _HttpHandler)
        self.http.owner = self
        self.ftp = _ThreadingTcp(("127.0.0.1", 0), _FtpHandler)
        self.ftp.owner = self
        self.threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05},
                                         daemon=True) for s in (self.http, self.ftp)]
        for thread in self.threads:
            thread.start()

    def publish(self, name, mode="plain", data=b""):
        self.files[name] = (mode, data)

    @property
    def http_url(self):
        return f"http://127.0.0.1:{self.http.server_address[1]}/updater/"

    @property
    def ftp_address(self):
        return f"127.0.0.1:{self.ftp.server_address[1]}"

    def point(self, config, transport):
        """Points the updater configuration `config` at this server over `transport`."""
        config["ftp"]["ftp_server"] = self.ftp_address
        if transport == "http":
            config["update"]["http_update"]["enabled"] = True
            config["update"]["http_update"]["data_connection"]["url"] = self.http_url

    def bomb(self):
        return self._bomb

    def stop(self):
        self.stopping.set()
        for server in (self.http, self.ftp):
            server.shutdown()
            server.server_close()

    def stream(self, mode, data, send):
        """Sends the body of `mode` through `send` until done, the client hangs up or the server
        stops."""
        if mode == "plain":
            send(data)
        elif mode == "held":
            send(data[:self.hold_at])
            self.hold_reached.set()
            while not self.hold_release.wait(0.05):
                if self.stopping.is_set():
                    return
            send(data[self.hold_at:])
        elif mode == "trickle":
            for byte in (data or b"x" * 1000):
                if self.stopping.wait(self.trickle_interval):
                    return
                send(bytes([byte]))
        elif mode == "paced":
            piece = b"\0" * (self.paced_rate // 10)
            while not self.stopping.wait(0.1):
                send(piece)
        elif mode in ("endless", "declared"):
            while not self.stopping.is_set():
                send(BLOCK)
        elif mode == "gzip":
            send(self.bomb())


class _ThreadingHttp(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hung up on a hostile answer is what the tests expect


class _ThreadingTcp(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


class _HttpHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        owner = self.server.owner
        name = self.path.rsplit("/", 1)[-1]
        if name not in owner.files:
            self.send_error(404)
            return
        mode, data = owner.files[name]
        self.send_response(200)
        if mode in ("plain", "held"):
            self.send_header("Content-Length", str(len(data)))
        elif mode == "declared":
            self.send_header("Content-Length", str(EIGHT_GIB))
        elif mode == "gzip":
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(owner.bomb())))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()

        def send(chunk):
            self.wfile.write(chunk)
            self.wfile.flush()
        try:
            owner.stream(mode, data, send)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class _FtpHandler(socketserver.StreamRequestHandler):
    """Enough of an FTP server for one retrieval: login, PWD, EPSV/PASV, TYPE, SIZE, RETR, QUIT."""

    def reply(self, line):
        self.wfile.write((line + "\r\n").encode())

    def handle(self):
        owner = self.server.owner
        listener = None
        try:
            self.reply("220 hostile")
            for raw in self.rfile:
                command, _, argument = raw.decode("latin-1").strip().partition(" ")
                command = command.upper()
                name = argument.rsplit("/", 1)[-1]
                if command == "USER":
                    self.reply("331 password")
                elif command == "PASS":
                    self.reply("230 in")
                elif command == "PWD":
                    self.reply('257 "/"')
                elif command == "TYPE":
                    self.reply("200 type")
                elif command in ("EPSV", "PASV"):
                    listener = socket.create_server(("127.0.0.1", 0))
                    port = listener.getsockname()[1]
                    if command == "EPSV":
                        self.reply(f"229 passive (|||{port}|)")
                    else:
                        self.reply(f"227 passive (127,0,0,1,{port >> 8},{port & 255})")
                elif command == "SIZE":
                    mode, data = owner.files.get(name, (None, b""))
                    if mode in ("plain", "held"):
                        self.reply(f"213 {len(data)}")
                    elif mode == "declared":
                        self.reply(f"213 {EIGHT_GIB}")
                    else:
                        self.reply("502 no size here")
                elif command == "RETR":
                    if name not in owner.files or listener is None:
                        self.reply("550 no file")
                        continue
                    mode, data = owner.files[name]
                    self.reply("150 sending")
                    connection, _ = listener.accept()
                    listener.close()
                    listener = None
                    try:
                        owner.stream(mode, data, connection.sendall)
                    except OSError:
                        pass
                    connection.close()
                    self.reply("226 done")
                elif command == "QUIT":
                    self.reply("221 bye")
                    return
                else:
                    self.reply("502 not here")
        except OSError:
            pass
        finally:
            if listener is not None:
                listener.close()
