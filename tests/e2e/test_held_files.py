"""Files held for a moment by another program, as virus scanners and backup tools hold a file
they have just seen: the update waits for the file and goes on, and when the file stays held past
the bound it fails cleanly and the application is whole. Windows only: POSIX never refuses a
rename, a delete or an open because another process has the file open."""
import os
import subprocess

import pytest

from conftest import WINE_TOOLS, command, native, wait_for, windows_only
from release import publish
from test_update_run import configure, site, version_of  # noqa: F401 (fixtures)

pytestmark = windows_only("only Windows refuses a file that another program holds")

HELD = "the file is held by another program"


@pytest.fixture
def one_attempt(site):
    """The installation at 1.0.0.0 of test_update_run's site, with one installation attempt."""
    install, server = site
    configure(install, update__attempt_count=1)
    return install, server


@pytest.fixture
def hold(tmp_path):
    """hold(path, share, seconds): another program holds `path` open (sharing nothing, or only
    reading) for `seconds`; returns once the file is held."""
    holders = []

    def start(path, share, seconds):
        ready = tmp_path / f"held-{len(holders)}"
        holder = subprocess.Popen(
            command(WINE_TOOLS / "hold_file.exe", native(path), share, str(int(seconds * 1000)),
                    native(ready)), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        holders.append(holder)
        assert wait_for(ready.exists, timeout=30), "the helper did not get hold of the file"
        return holder

    yield start
    for holder in holders:
        if holder.poll() is None:
            holder.kill()
        holder.wait()


@pytest.mark.parametrize("held, share, step", [
    # The target's version is read first: its open waits.
    ("app.exe", "none", "open"),
    # Read, hashed and kept as the backup while held for reading; the new file replacing it waits.
    ("app.exe", "read", "rename"),
    # A backup left by an earlier run is deleted before the new one is made: the delete waits.
    ("app.exe._tmp", "none", "remove"),
])
def test_a_file_released_within_the_bound_is_waited_for(one_attempt, signing, hold, held, share,
                                                        step):
    install, server = one_attempt
    exe = publish(server.root, signing)
    if held == "app.exe._tmp":
        (install.app / held).write_bytes(b"stale backup")
    hold(install.app / held, share, 5)
    result = install.run_copy("--upgrade")
    log = install.log()
    assert result.returncode == 0, log
    assert (install.app / "app.exe").read_bytes() == exe
    assert not (install.app / "app.exe._tmp").exists()
    retries = [line for line in log.splitlines() if HELD in line]
    assert retries, log
    assert all("[DEBUG] Could not " in line for line in retries)
    assert any(line.split("[DEBUG] Could not ", 1)[1].startswith(f"{step} '") and
               native(install.app / held) in line for line in retries), log


def test_a_file_held_past_the_bound_fails_the_update_and_leaves_the_application_whole(
        one_attempt, signing, hold):
    install, server = one_attempt
    publish(server.root, signing)
    old = (install.app / "app.exe").read_bytes()
    (install.app / "app.exe._tmp").write_bytes(b"stale backup")
    # Held for longer than the bound, which a test build shortens to one second.
    hold(install.app / "app.exe._tmp", "none", 30)
    env = dict(os.environ, KORVANE_TEST_HELD_FILE_LIMIT_MS="1000")
    result = install.run_copy("--upgrade", env=env, timeout=60)
    log = install.log()
    assert result.returncode == 1, log
    assert (install.app / "app.exe").read_bytes() == old
    assert version_of(install.app / "app.exe") == "1.0.0.0"
    assert f"[DEBUG] Could not remove '{native(install.app / 'app.exe._tmp')}'" in log
    assert "[ERROR] Failed to perform the update after (1) attempts" in log
    # Nothing half-done beside the target: the stale backup is still there, held.
    assert sorted(p.name for p in install.app.iterdir()) == ["app.exe", "app.exe._tmp", "updater"]


def test_an_archive_member_held_past_the_bound_leaves_the_application_old_after_one_wait(
        one_attempt, signing, hold):
    install, server = one_attempt
    publish(server.root, signing, archive={"readme.txt": b"new"})
    (install.app / "readme.txt").write_bytes(b"old")
    old = (install.app / "app.exe").read_bytes()
    hold(install.app / "readme.txt", "none", 60)
    env = dict(os.environ, KORVANE_TEST_HELD_FILE_LIMIT_MS="1000")
    result = install.run_copy("--upgrade", env=env, timeout=90)
    log = install.log()
    assert result.returncode == 1, log
    assert (install.app / "app.exe").read_bytes() == old
    assert (install.app / "readme.txt").read_bytes() == b"old"
    assert "[CRITICAL]" not in log, log
    # One step waited for the file; the roll-back does not wait for it again.
    waited = {line.split("[DEBUG] Could not ", 1)[1].split(" (", 1)[0]
              for line in log.splitlines() if HELD in line}
    assert len(waited) == 1, log
    assert "[ERROR] Failed to perform the update after (1) attempts" in log
    assert "[INFO] None of the archive's files had been moved into place; the application's " \
        "files are as they were and nothing had to be put back" in log
    # The kept second name of the held file stays while the file is held.
    kept = install.app / "app.exe._old"
    assert f"[WARNING] The folder '{native(kept)}' could not be removed yet: another program " \
        f"holds a file in it" in log
    assert sorted(p.name for p in install.app.iterdir()) == ["app.exe", "app.exe._old",
                                                            "readme.txt", "updater"]
