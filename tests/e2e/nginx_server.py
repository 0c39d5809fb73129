"""nginx on loopback for the end-to-end tests: an origin serving a folder, or a caching proxy
standing in for a CDN edge in front of an origin. Every request is logged as one JSON line with
its status, the body bytes sent and the headers the tests look at."""
import json
import shutil
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

LOG_FORMAT = ('log_format requests escape=json \'{"uri":"$uri","status":$status,'
              '"bytes":$body_bytes_sent,"sent":$bytes_sent,"cache_control":"$http_cache_control",'
              '"if_none_match":"$http_if_none_match",'
              '"if_modified_since":"$http_if_modified_since",'
              '"user_agent":"$http_user_agent","korvane_request":"$http_x_korvane_request",'
              '"edge":"$upstream_cache_status"}\';')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """`root`: the folder an origin serves. `origin`: another Nginx that this one caches in
    front of, keeping every 200 for an hour whatever the origin or the client say; a request
    with the header "X-Edge-Refresh: 1" fetches the file from the origin again and keeps that
    copy instead (a copy that expired at the edge)."""

    def __init__(self, work, root=None, origin=None):
        self.work = Path(work)
        self.work.mkdir(parents=True, exist_ok=True)
        self.root, self.origin = root, origin
        self.log = self.work / "access.log"
        self._configure()

    def _configure(self):
        """nginx.conf for a free port (picked anew when another program took the last one)."""
        root, origin = self.root, self.origin
        self.port = free_port()
        if origin:
            serve = (f"proxy_cache_path {self.work}/cache levels=1 keys_zone=edge:1m;\n"
                     f"    server {{ listen 127.0.0.1:{self.port}; location / {{\n"
                     f"        proxy_pass http://127.0.0.1:{origin.port};\n"
                     "        proxy_cache edge; proxy_cache_valid 200 1h;\n"
                     "        proxy_ignore_headers Cache-Control Expires Set-Cookie;\n"
                     "        proxy_cache_bypass $http_x_edge_refresh; } }")
        else:
            serve = f"server {{ listen 127.0.0.1:{self.port}; root {root}; }}"
        (self.work / "nginx.conf").write_text(f"""
user root;
worker_processes 1;
pid {self.work}/nginx.pid;
error_log {self.work}/error.log;
events {{ worker_connections 64; }}
http {{
    {LOG_FORMAT}
    access_log {self.log} requests;
    client_body_temp_path {self.work}/body;
    proxy_temp_path {self.work}/proxy;
    fastcgi_temp_path {self.work}/fastcgi;
    uwsgi_temp_path {self.work}/uwsgi;
    scgi_temp_path {self.work}/scgi;
    types {{ application/octet-stream exe zip; application/json json; }}
    {serve}
}}
""")

    def start(self):
        for _ in range(5):
            started = subprocess.run([NGINX, "-c", str(self.work / "nginx.conf"), "-p",
                                      str(self.work)], capture_output=True)
            if started.returncode == 0:
                break
            if b"Address already in use" not in started.stderr:
                raise RuntimeError(f"nginx did not start: {started.stderr.decode()}")
            self._configure()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def stop(self):
        pid = self.work / "nginx.pid"
        if pid.exists():
            subprocess.run([NGINX, "-c", str(self.work / "nginx.conf"), "-p", str(self.work),
                            "-s", "stop"], capture_output=True)
            deadline = time.monotonic() + 10
            while pid.exists() and time.monotonic() < deadline:
                time.sleep(0.05)

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}/{path}"

    def requests(self):
        """Every request logged so far (nginx writes the line when the response is done)."""
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines() if line]

    def refresh(self, path):
        """At an edge: the file fetched from the origin again and kept."""
        request = urllib.request.Request(self.url(path), headers={"X-Edge-Refresh": "1"})
        with urllib.request.urlopen(request, timeout=10) as response:
            response.read()
