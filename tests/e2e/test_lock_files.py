"""Lock files and an updater directory that cannot be used: every entry (the check, the launcher, the
temporary copy, a setup command) ends with exit code 1 and says why where it can be seen, never by
a signal; one that does not need the file goes on. A check waits for its turn at _resources only a
few seconds."""
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import (EXE, WINE, Installation, command, default_config, linux_only, native,
                      processes_running, run_limited, wait_for)

NOBODY = "nobody"
LINKS = linux_only("Wine shows a Linux symbolic link as the file it points to, never as a "
                   "reparse point, and makes none itself")


@pytest.fixture
def site(ftp_server):
    """An installation at 1.2.3.4 with the same version published, in a folder every user may
    enter, owned by the unprivileged user that runs the updater (under Wine root, which runs the
    limited prefix without the rights over other users' files)."""
    base = Path(tempfile.mkdtemp(prefix="korvane-locks-", dir="/tmp"))
    base.chmod(0o755)
    try:
        install = Installation(base)
        server = ftp_server()
        config = default_config()
        config["ftp"]["ftp_server"] = server.address
        install.write_config(config)
        install.write_target("1.2.3.4")
        server.put("updater/manifest.json", json.dumps(
            {"app.exe": {"version": "1.2.3.4", "signature": "None"}}).encode())
        install.temporary_copy()
        (base / "victim").write_bytes(b"keep me")
        if not WINE:
            user = pwd.getpwnam(NOBODY)
            for root, dirs, files in os.walk(install.app):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.lchown(name, user.pw_uid, user.pw_gid)
        yield install
    finally:
        for copy in (install.dir / "_temp" / f"updater{EXE}",):
            wait_for(lambda: not processes_running(copy), timeout=30)
        shutil.rmtree(base, ignore_errors=True)


def link_at(install, name):
    (install.dir / name).symlink_to(install.app.parent / "victim")


def directory_at(install, name):
    (install.dir / name).mkdir()
    if not WINE:
        shutil.chown(install.dir / name, NOBODY)


def another_users_at(install, name):
    # Owned by another user (root, or nobody under Wine), readable by everyone: the user that runs
    # the updater cannot open it for writing.
    (install.dir / name).write_bytes(b"")
    if WINE:
        user = pwd.getpwnam(NOBODY)
        os.chown(install.dir / name, user.pw_uid, user.pw_gid)
    (install.dir / name).chmod(0o644)


def updater_directory_another_users(install, name):
    owner = pwd.getpwnam(NOBODY) if WINE else pwd.getpwuid(0)
    os.chown(install.dir, owner.pw_uid, owner.pw_gid)
    install.dir.chmod(0o755)


RUN_LOCK, RESOURCES_LOCK = "updater.lock", "_resources.lock"
STATES = {
    "link": (link_at, "it is a link"),
    "directory": (directory_at, None),
    "not writable": (another_users_at, "Access denied" if WINE else "Permission denied"),
}

# (entry, arguments, runs from _temp); which files each entry needs.
ENTRIES = {
    "check": (["--check"], False, {RUN_LOCK, RESOURCES_LOCK}),
    "launcher": (["--upgrade"], False, {RUN_LOCK}),
    "temporary copy": (["--upgrade"], True, {RUN_LOCK}),
    "setup command": (["--ftpserver", "127.0.0.2"], False, set()),
}


def run(install, entry, limited_prefix):
    arguments, from_temp, _ = ENTRIES[entry]
    binary = install.dir / "_temp" / f"updater{EXE}" if from_temp else install.binary
    if WINE:
        return run_limited(limited_prefix[1], install.dir, binary, *arguments)
    # No per-user state folder to fall back on: the updater directory is all there is.
    return subprocess.run(command(binary, *arguments), cwd=install.dir, timeout=120,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, user=NOBODY,
                          group=pwd.getpwnam(NOBODY).pw_gid, extra_groups=[],
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                               "HOME": "/nonexistent"})


def cases():
    for entry in ENTRIES:
        for lock in (RUN_LOCK, RESOURCES_LOCK):
            for state, (make, text) in STATES.items():
                marks = [LINKS] if state == "link" else []
                yield pytest.param(entry, lock, make, text, marks=marks,
                                   id=f"{entry}-{lock}-{state}")
        yield pytest.param(entry, None, updater_directory_another_users, None,
                           id=f"{entry}-updater directory not writable")


@pytest.mark.parametrize("entry, lock, make, text", list(cases()))
def test_an_entry_meets_a_file_it_cannot_use_with_exit_1_and_a_message(site, limited_prefix, entry,
                                                                       lock, make, text):
    install = site
    make(install, lock)
    completed = run(install, entry, limited_prefix)
    console = (completed.stdout + completed.stderr).decode("utf-8", "replace")
    log = install.log()
    assert completed.returncode >= 0, f"ended by signal {-completed.returncode}: {console}"
    if lock is not None and lock not in ENTRIES[entry][2]:
        # The entry never needs that file and is not held up by it.
        assert completed.returncode == 0, console + log
        return
    if WINE and lock is None and entry in ("check", "launcher"):
        # A Windows user always has a local application data folder, where the check keeps its
        # files; the launcher asks for administrator rights (Wine's runas starts it again as the
        # same user, who meets the same folder). test_standard_user follows both further.
        assert completed.returncode == 0, console + log
        assert completed.stdout.strip() in (b"true", b"false") if entry == "check" else \
            "(runas)" in console, console
        return
    assert completed.returncode == 1, console + log
    if entry == "check":
        assert completed.stdout == b""
    # The file, or for the directory the directory itself.
    named = lock or native(install.dir)
    assert named in console, console
    if text:
        assert text in console, console
    if lock is not None:
        # The log folder is writable: the failure is in the log too.
        assert "[ERROR]" in log or "[CRITICAL]" in log, log
        assert named in log
    assert (install.app.parent / "victim").read_bytes() == b"keep me"


def test_a_check_waits_for_its_turn_at_resources_only_a_few_seconds(install, ftp_server):
    server = ftp_server(stall_at="RETR")
    config = default_config()
    config["ftp"]["ftp_server"] = server.address
    install.write_config(config)
    install.write_target("1.2.3.4")
    server.put("updater/manifest.json", b"{}")
    # The first check holds the turn while the server never answers its download.
    first = subprocess.Popen(command(install.binary, "--check"), cwd=install.dir,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: "RETR" in " ".join(server.commands()), timeout=60)
        started = time.monotonic()
        second = install.run("--check", env=dict(os.environ, KORVANE_TEST_RESOURCES_WAIT_MS="500"))
        waited = time.monotonic() - started
    finally:
        first.kill()
        first.wait()
    log = install.log()
    assert second.returncode == 1, log
    assert second.stdout == b""
    assert (f"[ERROR] Another update check has been using '{native(install.dir / '_resources')}' "
            "for more than (") in log
    assert "seconds; this check ends without an answer" in log
    # A few seconds at most, whatever the test build allows (5 s without the test hooks).
    assert waited < 20
