"""Shared harness for the end-to-end tests: a scratch application directory with an updater
directory below it, the real updater binary, and helpers to run it and read what it left.

With KORVANE_WINE=1 the same tests run updater.exe (KORVANE_UPDATER, build-win/updater.exe by
default) through Wine: one prefix for the run (KORVANE_WINEPREFIX, made by
tests/wine/make_prefix.sh with the tool stand-ins and the test certificate authority in its root
store), one persistent wineserver, stopped at the end. The servers stay on the Linux side."""
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path, PureWindowsPath

import pytest

import pe_fixture

WINE = os.environ.get("KORVANE_WINE") == "1"
EXE = ".exe" if WINE else ""
ROOT = Path(__file__).resolve().parents[2]
UPDATER = os.environ.get("KORVANE_UPDATER", str(ROOT / ("build-win/updater.exe" if WINE else
                                                       "build/updater")))
KEYS_DIR = Path(os.environ.get("KORVANE_KEYS_DIR", Path(UPDATER).parent / "keys"))
WINE_TOOLS = Path(UPDATER).parent / "wine-tools"
# The start-up and completion scripts the tests write: shell scripts, or batch files on Windows.
STOP, START = ("stop.bat", "start.bat") if WINE else ("stop.sh", "start.sh")


def native(path):
    """`path` as the program under test names it: a Linux path, or under Wine the same file on
    drive Z: (Wine's view of /)."""
    if not WINE:
        return str(path)
    return str(PureWindowsPath("Z:\\", *Path(os.path.abspath(path)).parts[1:]))


def command(program, *args):
    """The command line that runs `program` (Windows programs through wine)."""
    return (["wine", str(program)] if WINE else [str(program)]) + list(args)


def linux_only(reason):
    """Marks a test that cannot hold under Wine; the reason shows in pytest's summary (-rs)."""
    return pytest.mark.skipif(WINE, reason=f"under Wine: {reason}")


def windows_only(reason):
    return pytest.mark.skipif(not WINE, reason=f"only under Wine: {reason}")


def certificate_authority():
    """The test certificate authority that the Wine prefix trusts: (cert.pem, key.pem), made
    once beside the build."""
    folder = Path(UPDATER).parent / "wine-ca"
    cert, key = folder / "ca.pem", folder / "ca.key"
    if not cert.exists():
        folder.mkdir(parents=True, exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                        "3650", "-subj", "/CN=Korvane test CA", "-keyout", str(key), "-out",
                        str(cert)], check=True, capture_output=True)
    return cert, key


@pytest.fixture(scope="session", autouse=True)
def wine_session():
    """Under Wine: the prefix (made or brought up to date once), the environment every wine call
    inherits, and one persistent wineserver for the whole run."""
    if not WINE:
        yield
        return
    build = Path(UPDATER).parent
    prefix = Path(os.environ.get("KORVANE_WINEPREFIX", build / "wineprefix"))
    cert, _ = certificate_authority()
    os.environ.update(WINEPREFIX=str(prefix), WINEDEBUG="-all")
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "WINEARCH"):
        os.environ.pop(name, None)
    if not os.environ.get("KORVANE_WINEPREFIX_READY"):
        subprocess.run([str(ROOT / "tests/wine/make_prefix.sh"), str(prefix), str(build),
                        str(cert)], check=True)
    subprocess.run(["wineserver", "-p"], check=False)
    # Wine's desktop process starts with the first program that needs it and inherits that
    # program's standard handles: start it here, with none of a test's pipes.
    subprocess.run(["wine", "cmd.exe", "/c", "exit"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    try:
        yield
    finally:
        subprocess.run(["wineserver", "-k"], check=False)


# Wine opens files in its wineserver, so the rights that count are the server's. A prefix of its
# own, whose wineserver (and every program) runs as root without the capabilities that override
# file permissions, makes a file or folder that belongs to another user unwritable the Unix way;
# the Windows program then meets "access denied" as a standard user would.
WITHOUT_OVERRIDE = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]


@pytest.fixture(scope="session")
def limited_prefix(tmp_path_factory):
    """Under Wine: (prefix, environment) of such a prefix, with the tool stand-ins, made once for
    the session with a wineserver of its own; None elsewhere."""
    if not WINE:
        yield None
        return
    prefix = tmp_path_factory.mktemp("limited") / "prefix"
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all")
    subprocess.run(WITHOUT_OVERRIDE + [str(ROOT / "tests/wine/make_prefix.sh"), str(prefix),
                                       str(Path(UPDATER).parent)],
                   env=env, check=True, stdin=subprocess.DEVNULL, capture_output=True,
                   timeout=600)
    subprocess.run(WITHOUT_OVERRIDE + ["wineserver", "-p"], env=env, check=False, timeout=60)
    # Wine's desktop process starts with the first program and keeps its standard handles: start
    # it with none of a test's.
    subprocess.run(WITHOUT_OVERRIDE + ["wine", "cmd.exe", "/c", "exit"], env=env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False, timeout=120)
    yield prefix, env
    subprocess.run(["wineserver", "-k"], env=env, check=False)


def run_limited(env, cwd, program, *args, timeout=120):
    """Runs `program` in the limited prefix; stdout and stderr as bytes on the result."""
    # Files, not pipes: a pipe stays open under Wine while any Windows process holds it.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        completed = subprocess.run(WITHOUT_OVERRIDE + command(program, *args), cwd=cwd, env=env,
                                   stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        completed.stdout, completed.stderr = out.read(), err.read()
    return completed


def deployment():
    """The deployment values of the build under test, and its private signing key."""
    values = {}
    for line in (KEYS_DIR / "deployment.env").read_text().splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            values[key] = value
    key_file = KEYS_DIR / "signing_key.hex"
    values["SIGNING_KEY"] = key_file.read_text().strip() if key_file.exists() else None
    return values


def default_config(exe_name="app.exe"):
    """The configuration as the defaults template writes it, with short pauses for tests."""
    return {
        "ftp": {"ftp_server": "127.0.0.1",
                "userdata": {"encryption": False, "ftp_username": "user",
                             "ftp_password": "secret"}},
        "update": {"ftp_path": "updater", "exe_name": exe_name, "attempt_count": 3,
                   "attempt_timeout": 0, "signature_check_disable_key": "",
                   "http_update": {"enabled": False, "ftp_mirror_update": False,
                                   "data_connection": {"encryption": False,
                                                       "url": "http://127.0.0.1/updater/"}}},
        "actions": {"at_startup": {"enabled": False, "file_name": STOP, "timeout": 0},
                    "at_completion": {"enabled": False, "file_name": START}},
        "logs": {"level": "debug", "path": "logs", "clear_days": 2},
    }


class Result:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr


class Installation:
    """An application directory `app` holding the updater directory `app/updater`."""

    def __init__(self, root):
        self.app = root / "app"
        self.dir = self.app / "updater"
        self.dir.mkdir(parents=True)
        self.binary = self.dir / f"updater{EXE}"
        shutil.copy2(UPDATER, self.binary)

    # ---- files ----
    def write_config(self, config):
        (self.dir / "updater.json").write_text(json.dumps(config, indent=4), encoding="utf-8")

    def read_config(self):
        return json.loads((self.dir / "updater.json").read_text(encoding="utf-8"))

    def write_target(self, version, name="app.exe", **kwargs):
        return pe_fixture.write_pe(self.app / name, version, **kwargs)

    def log(self):
        path = self.dir / "logs" / "updater.log"
        return path.read_text(encoding="utf-8") if path.exists() else ""

    # ---- running ----
    def run(self, *args, timeout=120, binary=None, env=None, stdout=subprocess.PIPE):
        """Runs the updater with the updater directory as working directory."""
        program = str(binary or self.binary)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            # Files, not pipes: under Wine a pipe stays open after the program ended while any
            # Windows process holds a handle to it (see Spawned).
            completed = subprocess.run(
                command(program, *args), cwd=self.dir, timeout=timeout, env=env,
                stdout=out if stdout == subprocess.PIPE else stdout, stderr=err)
            out.seek(0)
            err.seek(0)
            completed.stdout = out.read() if stdout == subprocess.PIPE else None
            completed.stderr = err.read()
        return Result(completed)

    def temporary_copy(self):
        """Puts the binary into _temp as the launcher does and returns its path."""
        temp = self.dir / "_temp"
        temp.mkdir(exist_ok=True)
        copy = temp / f"updater{EXE}"
        shutil.copy2(self.binary, copy)
        shutil.copy2(self.dir / "updater.json", temp / "updater.json")
        return copy

    def run_copy(self, *args, **kwargs):
        """Runs the temporary copy directly, so that its exit code can be seen."""
        return self.run(*args, binary=self.temporary_copy(), **kwargs)


class Spawned:
    """A program started in the background whose standard output and error go to pipes, or
    under Wine to files:
    `finish()` waits for it and gives (exit code, stdout, stderr) as text. Pipes would not do
    under Wine: the desktop process (explorer.exe) that the first windowed program starts
    inherits its handles and keeps a pipe open until the wineserver ends."""

    def __init__(self, args, **kwargs):
        if WINE:
            self.out, self.err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        else:
            self.out = self.err = subprocess.PIPE
        self.process = subprocess.Popen(args, stdout=self.out, stderr=self.err, **kwargs)
        self.pid = self.process.pid

    def poll(self):
        return self.process.poll()

    def finish(self, timeout=30):
        if not WINE:
            out, err = self.process.communicate(timeout=timeout)
            return self.process.returncode, out.decode("utf-8", "replace"), err.decode(
                "utf-8", "replace")
        code = self.process.wait(timeout=timeout)
        texts = []
        for stream in (self.out, self.err):
            stream.seek(0)
            texts.append(stream.read().decode("utf-8", "replace"))
            stream.close()
        return code, texts[0], texts[1]

    def kill(self):
        self.process.kill()
        self.process.wait()


def wait_for(predicate, timeout=30.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def processes_running(executable):
    """True while a process runs the file at `executable` (under Wine: a Windows process started
    from it, by its Linux or its Windows name)."""
    target = os.path.realpath(executable)
    names = {target.lower(), native(target).lower()}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if WINE:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    first = cmdline.read().split(b"\0", 1)[0]
                if first.decode("utf-8", "replace").lower() in names:
                    return True
                continue
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if exe == target or exe == target + " (deleted)":
            return True
    return False


def sleeper(path):
    """Puts a program at `path` that runs as long as its first argument says, in seconds; its
    process is named after the file (on Windows through tasklist, on Linux through ps)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if WINE:
        shutil.copy2(WINE_TOOLS / "timeout_standin.exe", path)
    else:
        shutil.copy2("/bin/sleep", path)
        path.chmod(0o755)
    return path


def start_sleeper(path, seconds):
    args = ["/t", str(seconds)] if WINE else [str(seconds)]
    return subprocess.Popen(command(path, *args), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def script(path, body):
    """Writes a start-up or completion script: a POSIX shell script, or under Wine a batch file
    (`path` then names the .bat file)."""
    if WINE:
        path.write_bytes(("@echo off\r\n" + body.replace("\n", "\r\n") + "\r\n").encode())
    else:
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
    return path


@pytest.fixture
def install(tmp_path):
    return Installation(tmp_path)


@pytest.fixture(scope="session")
def keys():
    return deployment()


@pytest.fixture
def signing(keys):
    """The deployment's keys, for tests that publish signed builds; skips where this build was
    given a public key without its private key."""
    if not keys.get("SIGNING_KEY"):
        pytest.skip("this build was given a public key without its private key")
    return keys


@pytest.fixture
def ftp_server(tmp_path):
    """Starts loopback FTP servers for a test: `ftp_server(name="ftp", **options)` gives a running
    ftp_server.FtpServer serving tmp_path/<name> (options as its command line, e.g. user=...,
    password=..., stall_at="RETR"); every one is stopped when the test ends."""
    from ftp_server import FtpServer

    started = []

    def start(name="ftp", **options):
        server = FtpServer(tmp_path / name, tmp_path / f"{name}.log", **options)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def serve_updates(transport, request, ftp_server, tmp_path, config):
    """Starts a loopback server of `transport` ("http" or "ftp") and names it in `config` as an
    installation's server, updates below "updater/". Returns (server, root): root is the folder it
    serves. An HTTP server stops when the test ends."""
    from http_server import HttpServer

    if transport == "ftp":
        server = ftp_server()
        config["ftp"]["ftp_server"] = server.address
        return server, server.root
    root = tmp_path / "www"
    root.mkdir()
    server = HttpServer(root).start()
    request.addfinalizer(server.stop)
    http = config["update"]["http_update"]
    http["enabled"] = True
    http["data_connection"]["url"] = server.url("updater")
    return server, root


def log_raw(install):
    """updater.log as written, CR LF line ends included."""
    path = install.dir / "logs" / "updater.log"
    return path.read_bytes().decode("utf-8") if path.exists() else ""


@pytest.fixture
def publisher(tmp_path, install, signing):
    """The publisher's folder (publisher.Publisher) with this build's updater and signing key."""
    from publisher import Publisher
    return Publisher(tmp_path / "publisher", install.binary, signing["SIGNING_KEY"])
