"""Shared harness for the end-to-end tests: a scratch application directory with an updater
directory below it, the real updater binary, and helpers to run it and read what it left."""
import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

import pe_fixture

UPDATER = os.environ.get("KORVANE_UPDATER", str(Path(__file__).resolve().parents[2] / "build" /
                                               "updater"))
KEYS_DIR = Path(os.environ.get("KORVANE_KEYS_DIR", Path(UPDATER).parent / "keys"))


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
        "actions": {"at_startup": {"enabled": False, "file_name": "stop.sh", "timeout": 0},
                    "at_completion": {"enabled": False, "file_name": "start.sh"}},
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
        self.binary = self.dir / "updater"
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
        completed = subprocess.run([program, *args], cwd=self.dir, stdout=stdout,
                                   stderr=subprocess.PIPE, timeout=timeout, env=env)
        return Result(completed)

    def temporary_copy(self):
        """Puts the binary into _temp as the launcher does and returns its path."""
        temp = self.dir / "_temp"
        temp.mkdir(exist_ok=True)
        copy = temp / "updater"
        shutil.copy2(self.binary, copy)
        shutil.copy2(self.dir / "updater.json", temp / "updater.json")
        return copy

    def run_copy(self, *args, **kwargs):
        """Runs the temporary copy directly, so that its exit code can be seen."""
        return self.run(*args, binary=self.temporary_copy(), **kwargs)


def wait_for(predicate, timeout=30.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def processes_running(executable):
    """True while a process runs the file at `executable`."""
    target = os.path.realpath(executable)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if exe == target or exe == target + " (deleted)":
            return True
    return False


@pytest.fixture
def install(tmp_path):
    return Installation(tmp_path)


@pytest.fixture(scope="session")
def keys():
    return deployment()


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


def log_raw(install):
    """updater.log as written, CR LF line ends included."""
    path = install.dir / "logs" / "updater.log"
    return path.read_bytes().decode("utf-8") if path.exists() else ""
