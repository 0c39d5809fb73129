"""The scripts around the installation and the watch for the target's process, in whole updates
over FTP run by the real temporary copy: a start-up script that stops the running target, a
start-up script that is missing, and watches that cannot tell or are not allowed to look."""
import contextlib
import os
from pathlib import Path

import pytest

from conftest import (START, STOP, WINE, default_config, native, script, sleeper,
                      start_sleeper, wait_for)

HOOKS = os.environ.get("KORVANE_TEST_HOOKS") == "ON"
from release import publish


# A target name of its own: other tests running at the same time start processes named app.exe,
# and the watch takes every image name that contains the target's.
WATCHED = "korvane-watched.exe"


@pytest.fixture
def site(install, ftp_server, keys, request):
    """An installation at 1.0.0.0 with a newer build published on a fresh FTP server."""
    if not keys.get("SIGNING_KEY"):
        pytest.skip("this build was given a public key without its private key")
    exe_name = getattr(request, "param", "app.exe")
    server = ftp_server()
    config = default_config(exe_name)
    config["ftp"]["ftp_server"] = server.address
    install.write_config(config)
    install.write_target("1.0.0.0", name=exe_name)
    install.published = publish(server.root, keys, exe_name=exe_name)
    return install


def set_actions(install, at_startup=None, at_completion=None):
    config = install.read_config()
    config["actions"]["at_startup"].update(at_startup or {})
    config["actions"]["at_completion"].update(at_completion or {})
    install.write_config(config)


@pytest.mark.parametrize("site", [WATCHED], indirect=True)
def test_startup_script_stops_the_target_then_the_update_goes_on(site, tmp_path):
    install = site
    runner = sleeper(tmp_path / "bin" / WATCHED)
    # The target stays this test's child: once stopped it waits as a zombie, which runs nothing.
    target = start_sleeper(runner, 60)
    try:
        (install.dir / "app.pid").write_text(str(target.pid))
        # The scripts run in the updater directory, the updater's working directory.
        if WINE:
            script(install.dir / STOP, f"taskkill /f /im {WATCHED} >nul")
        else:
            script(install.dir / STOP, 'kill "$(cat app.pid)"')
        script(install.dir / START, "echo started > started.txt")
        set_actions(install, {"enabled": True, "timeout": 5}, {"enabled": "1"})
        result = install.run_copy("--upgrade")
    finally:
        target.kill()
        target.wait()
    log = install.log()
    assert result.returncode == 0, log
    before_watch = log.index(f"[INFO] Checking process activity for '{WATCHED}'")
    assert (log.index(f"[INFO] '{native(install.dir / STOP)}' will be started")
            < log.index("[INFO] Work will continue in (5) seconds") < before_watch)
    assert log.index(f"[INFO] Process '{WATCHED}' has exited or was not running") > before_watch
    assert log.index(f"[INFO] '{native(install.dir / START)}' will be started") > before_watch
    assert log.count("Work will continue") == 1
    assert wait_for(lambda: (install.dir / "started.txt").exists(), timeout=10)
    assert (install.app / WATCHED).read_bytes() == install.published


# (target's name, how the task list is taken: the system's snapshot, or the tool it falls back to)
NAMED = [pytest.param(name, None, id=name) for name in ("Büro-Café.exe", "Приложение.exe", "应用.exe")]
NAMED.append(pytest.param(WATCHED, "tool", id=f"{WATCHED} through the tool", marks=pytest.mark.skipif(
    not HOOKS, reason="only a test build can be made to leave the snapshot out")))


@pytest.mark.parametrize("site, task_list", NAMED, indirect=["site"])
def test_update_waits_for_the_running_target_to_exit(site, tmp_path, task_list):
    install = site
    name = install.read_config()["update"]["exe_name"]
    runner = sleeper(tmp_path / "bin" / name)
    target = start_sleeper(runner, 4)
    env = dict(os.environ)
    if task_list:
        env["KORVANE_TEST_TASK_LIST"] = task_list
    try:
        set_actions(install, {"timeout": 30})
        result = install.run_copy("--upgrade", env=env)
        ended = target.poll() is not None
    finally:
        target.kill()
        target.wait()
    log = install.log()
    assert result.returncode == 0, log
    assert ended
    seen = log.index(f"[DEBUG] Process '{name}' is active")
    assert seen < log.index("[DEBUG] Next check in (5) seconds.") < \
        log.index(f"[INFO] Process '{name}' has exited or was not running") < \
        log.index("[INFO] Update started")
    assert (install.app / name).read_bytes() == install.published


def test_missing_startup_script_ends_the_copy(site):
    install = site
    before = (install.app / "app.exe").read_bytes()
    set_actions(install, {"enabled": True, "file_name": STOP})
    result = install.run_copy("--upgrade")
    log = install.log().replace("\r\n", "\n")
    assert result.returncode == 1, log
    started = log.index(f"[INFO] '{native(install.dir / STOP)}' will be started")
    sep = "\\" if WINE else "/"
    failed = log.index(f"[ERROR] Failed to start '{native(install.dir / '_temp')}{sep}..{sep}{STOP}'"
                       "\nTraceback")
    assert started < failed
    assert "Checking process activity" not in log
    assert f"Command sent to clean up the temporary directory: '{native(install.dir / '_temp')}'" in log
    assert (install.app / "app.exe").read_bytes() == before


@contextlib.contextmanager
def tool_taken_away(away):
    """While the block runs (when `away`), the prefix's tasklist.exe is not there."""
    tool = Path(os.environ.get("WINEPREFIX", "")) / "drive_c/windows/system32/tasklist.exe"
    if not away:
        yield
        return
    aside = tool.with_name("tasklist.exe.aside")
    tool.rename(aside)
    try:
        yield
    finally:
        aside.rename(tool)


@pytest.mark.parametrize("case, lines", [
    pytest.param("no ps on PATH", [
        "[ERROR] CMD command or its components (tasklist/findstr) were not found. Make sure they "
        "are available in the system PATH.\nTraceback",
        "[WARNING] Failed to determine the state of process 'app.exe'; the update process will "
        "be interrupted"]),
    pytest.param("ps fails", [
        "[WARNING] CMD command execution error for process 'app.exe'. Return code: 3",
        "[WARNING] Failed to determine the state of process 'app.exe'; the update process will "
        "be interrupted"]),
    ("negative timeout", [
        "[WARNING] Process 'app.exe' remains active for (-1) seconds; the update process will "
        "be interrupted"]),
])
def test_watch_that_cannot_clear_the_target_interrupts_the_update(site, tmp_path, case, lines):
    install = site
    before = sorted(p.name for p in install.app.iterdir()), (install.app / "app.exe").read_bytes()
    env = dict(os.environ)
    if case == "negative timeout":
        set_actions(install, {"timeout": -1})
    elif WINE:
        # The snapshot left out, the tool is the task list. Wine's PATH is the prefix's own
        # (system32 first, whatever the Linux PATH says): the prefix's stand-in goes away for
        # this run, or is told to fail.
        env["KORVANE_TEST_TASK_LIST"] = "tool"
        if case == "ps fails":
            env["KORVANE_TASKLIST_EXIT_CODE"] = "3"
    else:
        tools = tmp_path / "tools"
        tools.mkdir()
        if case == "ps fails":
            script(tools / "ps", "exit 3")
        env["PATH"] = str(tools)
    with tool_taken_away(case == "no ps on PATH" and WINE):
        result = install.run_copy("--upgrade", env=env)
    log = install.log().replace("\r\n", "\n")
    assert result.returncode == 1, log
    position = log.index("[INFO] Checking process activity for 'app.exe'")
    for line in lines:
        position = log.index(line, position)
    assert "Next check" not in log and "Update started" not in log
    assert (sorted(p.name for p in install.app.iterdir()),
            (install.app / "app.exe").read_bytes()) == before
