"""A loopback FTP server for the tests.

Run as a program it serves one directory to one user on 127.0.0.1, prints the port it listens on
as its only line of standard output (or writes it to --port-file) and records every command it
receives, one per line, in the command log ("CONNECT" and "DISCONNECT" mark each control
connection). It ends when the stop file appears, when its lifetime is over, or when it is killed;
a port file is removed when it ends.

Misbehaviour for tests of time limits and cancellation:
  --stall-at CONNECT   accept connections but never send the greeting;
  --stall-at RETR      (or any command name) record that command and never answer it;
  --refuse-with TEXT   greet every connection with the reply TEXT ("421 ...") and close it;
  --write-limit N      send file data at about N bytes a second in blocks of --block-size bytes;
  --stall-data-after N send N bytes of file data, then nothing while keeping the connection;
  --drop-data-after N  the first transfer that reaches N bytes of file data is cut there: the data
                       connection is closed and the transfer reported aborted.

Imported as a module it offers FtpServer, which starts and stops such a process for a test.
"""
import argparse
import logging
import os
import subprocess
import sys
import time
from pathlib import Path

PYTHON = "/usr/bin/python3"


# ---- the server process -------------------------------------------------------------------

def serve(options):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
    from pyftpdlib.servers import FTPServer

    log = open(options.log, "a", encoding="utf-8", buffering=1)

    def record(line):
        log.write(line + "\n")

    class SlowDataHandler(ThrottledDTPHandler):
        write_limit = options.write_limit
        ac_out_buffer_size = options.block_size

    class StallingDataHandler(DTPHandler):
        ac_out_buffer_size = options.block_size

        def send(self, data):
            room = options.stall_data_after - self.tot_bytes_sent
            sent = super().send(data[:room]) if room > 0 else 0
            if self.tot_bytes_sent >= options.stall_data_after:
                self.del_channel()  # keeps the connection open and never writes again
            return sent

    dropped = []

    class DroppingDataHandler(DTPHandler):
        ac_out_buffer_size = options.block_size

        def send(self, data):
            if dropped:
                return super().send(data)
            room = options.drop_data_after - self.tot_bytes_sent
            sent = super().send(data[:room]) if room > 0 else 0
            if self.tot_bytes_sent >= options.drop_data_after:
                dropped.append(True)
                self.handle_close()
            return sent

    class Handler(FTPHandler):
        auth_failed_timeout = 0
        if options.stall_data_after:
            dtp_handler = StallingDataHandler
        elif options.drop_data_after:
            dtp_handler = DroppingDataHandler
        elif options.write_limit:
            dtp_handler = SlowDataHandler
        timeout = 600

        def handle(self):
            record("CONNECT")
            if options.stall_at == "CONNECT":
                return
            if options.refuse_with:
                self.push(options.refuse_with + "\r\n")
                self.close_when_done()
                return
            super().handle()

        def on_disconnect(self):
            record("DISCONNECT")

        def pre_process_command(self, line, cmd, arg):
            record(line)
            if cmd == options.stall_at:
                return
            super().pre_process_command(line, cmd, arg)

    authorizer = DummyAuthorizer()
    authorizer.add_user(options.user, options.password, options.root, perm="elr")
    Handler.authorizer = authorizer
    Handler.use_sendfile = False
    if options.home:
        # The login lands in a subdirectory of the served root.
        home = str(Path(options.root) / options.home)

        class HomeFs(Handler.abstracted_fs):
            def __init__(self, root, cmd_channel):
                super().__init__(options.root, cmd_channel)
                self.cwd = "/" + options.home

        Handler.abstracted_fs = HomeFs
        os.makedirs(home, exist_ok=True)

    # The command log is the record; pyftpdlib's own chatter stays quiet.
    logging.getLogger("pyftpdlib").addHandler(logging.NullHandler())
    logging.getLogger("pyftpdlib").propagate = False
    server = FTPServer(("127.0.0.1", options.port), Handler)
    port = server.socket.getsockname()[1]
    if not options.port_file:
        print(port, flush=True)
    else:
        Path(options.port_file + ".part").write_text(str(port))
        os.replace(options.port_file + ".part", options.port_file)
    deadline = time.monotonic() + options.lifetime
    try:
        while time.monotonic() < deadline:
            if options.stop_file and os.path.exists(options.stop_file):
                break
            server.ioloop.loop(timeout=0.1, blocking=False)
        server.close_all()
    finally:
        if options.port_file and os.path.exists(options.port_file):
            os.remove(options.port_file)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--home", default="", help="directory below the root the login lands in")
    parser.add_argument("--stall-at", default="")
    parser.add_argument("--refuse-with", default="")
    parser.add_argument("--write-limit", type=int, default=0)
    parser.add_argument("--block-size", type=int, default=8192)
    parser.add_argument("--stall-data-after", type=int, default=0)
    parser.add_argument("--drop-data-after", type=int, default=0)
    parser.add_argument("--port-file", default="", help="also written with the port; removed "
                        "when the server ends")
    parser.add_argument("--stop-file", default="", help="the server ends when this file appears")
    parser.add_argument("--lifetime", type=float, default=600)
    serve(parser.parse_args())


# ---- the test-side handle ------------------------------------------------------------------

class FtpServer:
    """A server process serving `root`; `commands()` is what it has received so far."""

    def __init__(self, root, log, user="user", password="secret", **options):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.log_path = Path(log)
        self.user = user
        self.password = password
        arguments = [PYTHON, __file__, "--root", str(self.root), "--log", str(self.log_path),
                     "--user", user, "--password", password]
        for name, value in options.items():
            arguments += ["--" + name.replace("_", "-"), str(value)]
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.strip():
            self.stop()
            raise RuntimeError("the FTP test server did not start")
        self.port = int(line)

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def put(self, relative_path, data):
        path = self.root / relative_path
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path

    def commands(self):
        return self.log_path.read_text(encoding="utf-8").splitlines() if self.log_path.exists() \
            else []

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


if __name__ == "__main__":
    sys.exit(main())
