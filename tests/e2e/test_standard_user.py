"""A user who may only read the installation: the check keeps its working files and its log in the
user's own state folder and still answers; an update ends with an ERROR and changes nothing. The
tests run the updater as the unprivileged user `nobody` over an installation that root owns."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import (WINE, Installation, command, default_config, linux_only, native, run_limited,
                      wait_for)

NOBODY = 65534


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


@pytest.fixture
def shared():
    """A folder that root owns and everyone may read: the installation and the state root."""
    root = Path(tempfile.mkdtemp(prefix="korvane-user-"))
    root.chmod(0o755)
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def readonly_install(shared, ftp_server):
    """An installation at 1.2.3.4 that only root may write, a server publishing 2.0.0.0, and a
    state root that belongs to `nobody`."""
    install = Installation(shared)
    server = ftp_server()
    server.put("updater/manifest.json",
               json.dumps({"app.exe": {"version": "2.0.0.0", "signature": "None"}}).encode())
    config = default_config()
    config["ftp"]["ftp_server"] = server.address
    install.write_config(config)
    install.write_target("1.2.3.4")
    state_root = shared / "state"
    state_root.mkdir()
    os.chown(state_root, NOBODY, NOBODY)
    return install, server, state_root


def snapshot(folder):
    return sorted((str(p.relative_to(folder)), p.stat().st_size if p.is_file() else -1)
                  for p in folder.rglob("*"))


def run_as_nobody(install, state_root, *args):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent",
           "XDG_STATE_HOME": str(state_root)}
    return subprocess.run(command(install.binary, *args), cwd=install.dir, env=env,
                          preexec_fn=as_nobody, capture_output=True, timeout=90)


def state_directory(install, state_root):
    digest = hashlib.sha256(str(install.dir).encode()).hexdigest()[:12]
    return state_root / "korvane" / f"updater-{digest}"


@linux_only("Wine runs as the user that owns its prefix; the tests below stand in")
def test_check_keeps_its_files_in_the_users_state_folder(readonly_install):
    install, server, state_root = readonly_install
    before = snapshot(install.app)
    result = run_as_nobody(install, state_root, "--check")
    state = state_directory(install, state_root)
    log_file = state / "logs" / "updater.log"
    log = log_file.read_text(encoding="utf-8") if log_file.exists() else ""
    assert result.returncode == 0, (result.stderr, log)
    assert result.stdout == b"true\n"
    assert snapshot(install.app) == before
    assert sorted(p.name for p in state.iterdir()) == ["_resources.lock", "logs"]
    warnings = [line.split("] [WARNING] ", 1)[1] for line in log.splitlines()
                if "] [WARNING] " in line and "cannot be written" in line]
    assert warnings == [
        f"The log folder '{install.dir / 'logs'}' cannot be written; the log is kept in "
        f"'{state / 'logs'}'",
        f"The directory '{install.dir}' cannot be written; this run keeps its working files in "
        f"'{state}'"]
    assert "Source file version: 1.2.3.4" in log


@linux_only("Wine runs as the user that owns its prefix; the tests below stand in")
@pytest.mark.parametrize("args", [("--upgrade",), ()])
def test_update_ends_with_an_error_and_changes_nothing(readonly_install, args):
    install, server, state_root = readonly_install
    before = snapshot(install.app)
    result = run_as_nobody(install, state_root, *args)
    log = (state_directory(install, state_root) / "logs" / "updater.log").read_text(
        encoding="utf-8")
    error = (f"[ERROR] The directory '{install.app}' cannot be written by this user; the update "
             f"needs a user who may change it and ends without changing anything")
    assert result.returncode == 1, log
    assert error in log
    assert error in result.stdout.decode()
    assert snapshot(install.app) == before
    assert server.commands() == []


# ---- under Wine ---------------------------------------------------------------------------------
# The limited prefix (conftest) stands in for a standard user.


def nobody_owns(install):
    for folder in (install.app, install.dir):
        os.chown(folder, NOBODY, NOBODY)
        folder.chmod(0o755)


def wine_state_directory(prefix, install):
    digest = hashlib.sha256(native(install.dir).encode()).hexdigest()[:12]
    return prefix / "drive_c" / "users" / "root" / "AppData" / "Local" / "Korvane" / \
        f"updater-{digest}"


@pytest.mark.skipif(not WINE, reason="under Wine only; on Linux the tests above run as nobody")
def test_check_under_wine_keeps_its_files_in_local_app_data(readonly_install, limited_prefix):
    install, server, _ = readonly_install
    prefix, env = limited_prefix
    nobody_owns(install)
    before = snapshot(install.app)
    result = run_limited(env, install.dir, install.binary, "--check")
    state = wine_state_directory(prefix, install)
    log_file = state / "logs" / "updater.log"
    log = log_file.read_text(encoding="utf-8") if log_file.exists() else ""
    assert result.returncode == 0, (result.stderr, log)
    assert result.stdout.strip() == b"true"
    assert snapshot(install.app) == before
    assert sorted(p.name for p in state.iterdir()) == ["_resources.lock", "logs"]
    assert "this run keeps its working files in" in log


@pytest.mark.skipif(not WINE, reason="under Wine only; on Linux the tests above run as nobody")
def test_upgrade_under_wine_asks_for_rights_once(readonly_install, limited_prefix):
    """Wine's runas starts the program at once, as the same user: the elevated launcher is seen
    in the log, meets the same folder and ends without asking again."""
    install, server, _ = readonly_install
    prefix, env = limited_prefix
    nobody_owns(install)
    before = snapshot(install.app)
    result = run_limited(env, install.dir, install.binary, "--upgrade")
    assert result.returncode == 0, result.stderr
    log_file = wine_state_directory(prefix, install) / "logs" / "updater.log"
    again = "cannot be written even with administrator rights"
    assert wait_for(lambda: log_file.exists() and again in log_file.read_text(encoding="utf-8"))
    log = log_file.read_text(encoding="utf-8")
    assert (f"[INFO] The directory '{native(install.app)}' cannot be written by this user; the "
            f"updater starts again with administrator rights (runas)") in log
    assert log.count("(runas)") == 1
    assert snapshot(install.app) == before
    assert server.commands() == []
