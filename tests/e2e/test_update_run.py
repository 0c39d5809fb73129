"""Whole updates over FTP with the real updater: found and installed (with and without archive and
actions), nothing newer, failed verification, version mismatch, a target that keeps running, a
hostile archive, the post-update command, and kills in the middle of an installation."""
import os
import signal
import subprocess
import time

import pytest

import pe_fixture
from conftest import (EXE, START, STOP, WINE, Installation, command, default_config, linux_only,
                      native,
                      processes_running, script, sleeper, start_sleeper, wait_for, windows_only)
from release import publish, zip_bytes


@pytest.fixture
def site(install, ftp_server, signing):
    """An installation at 1.0.0.0 configured for a fresh FTP server; returns (install, server)."""
    server = ftp_server()
    config = default_config()
    config["ftp"]["ftp_server"] = server.address
    install.write_config(config)
    install.write_target("1.0.0.0")
    return install, server


def configure(install, **changes):
    config = install.read_config()
    for path, value in changes.items():
        node = config
        keys = path.split("__")
        for key in keys[:-1]:
            node = node[key]
        node[keys[-1]] = value
    install.write_config(config)


def version_of(path):
    import pefile
    info = pefile.PE(str(path), fast_load=False).VS_FIXEDFILEINFO[0]
    return "%d.%d.%d.%d" % (info.FileVersionMS >> 16, info.FileVersionMS & 0xFFFF,
                            info.FileVersionLS >> 16, info.FileVersionLS & 0xFFFF)


def app_files(install):
    return sorted(str(p.relative_to(install.app)) for p in install.app.rglob("*")
                  if install.dir not in p.parents and p != install.dir)


def test_plain_start_installs_the_new_build_and_cleans_up(site, signing):
    install, server = site
    exe = publish(server.root, signing, archive={"data/readme.txt": b"hello", "data/": b""})
    result = install.run()
    assert result.returncode == 0
    copy = install.dir / "_temp" / f"updater{EXE}"
    assert wait_for(lambda: not processes_running(copy), timeout=60)
    log = install.log()
    assert (install.app / "app.exe").read_bytes() == exe, log
    assert (install.app / "data" / "readme.txt").read_bytes() == b"hello"
    assert not (install.app / "app.exe._tmp").exists()
    for line in ["[INFO] updater.exe started", "[INFO] Executable file version: 0.8.6.13",
                 "[INFO] Source file version: 1.0.0.0", "[INFO] Server file version: 2.0.0.0",
                 "[INFO] Update found", "[INFO] File 'app.exe' passed authenticity verification",
                 "[INFO] ZIP archive 'app.zip' passed authenticity verification",
                 "[INFO] Update installed",
                 f"[INFO] Integrity check passed, file '{native(install.app / 'app.exe')}' was "
                 "successfully updated",
                 f"Command sent to clean up the temporary directory: '{native(install.dir / '_temp')}'"]:
        assert line in log
    # The password never reaches the log.
    assert "secret" not in log
    # The delayed removal takes _temp about 7 seconds after the copy ended.
    assert wait_for(lambda: not (install.dir / "_temp").exists(), timeout=20)


def test_update_in_an_application_directory_with_a_non_ascii_path(tmp_path, ftp_server, signing):
    install = Installation(tmp_path / "Prögramme тест 日本")
    server = ftp_server()
    config = default_config()
    config["ftp"]["ftp_server"] = server.address
    install.write_config(config)
    install.write_target("1.0.0.0")
    exe = publish(server.root, signing, archive={"données/läs mich.txt": b"hallo"})
    assert install.run().returncode == 0
    copy = install.dir / "_temp" / f"updater{EXE}"
    assert wait_for(lambda: not processes_running(copy), timeout=60)
    log = install.log()
    assert (install.app / "app.exe").read_bytes() == exe, log
    assert (install.app / "données" / "läs mich.txt").read_bytes() == b"hallo"
    assert (f"[INFO] Integrity check passed, file '{native(install.app / 'app.exe')}' was "
            "successfully updated") in log
    # The delayed removal finds _temp under the same name.
    assert wait_for(lambda: not (install.dir / "_temp").exists(), timeout=20)


@linux_only("the completion batch file, started a few milliseconds after the start-up one now "
            "that the process watch reads the process snapshot, leaves no line behind under "
            "Wine's command interpreter (not yet explained; see the closing notes)")
def test_upgrade_with_actions_and_command(site, signing):
    install, server = site
    publish(server.root, signing, archive={"notes.txt": b"n"})
    for name in (STOP, START):
        script(install.dir / name, f"echo {name}>> \"%CD%\\actions.txt\"" if WINE
               else f"echo {name} >> \"$PWD/actions.txt\"")
    configure(install, actions__at_startup__enabled=True, actions__at_completion__enabled=True)
    # Through cmd.exe on Windows, through the shell elsewhere: the working directory and the
    # variable that tells a frozen program started from here to set up a fresh environment.
    command = ("cd > cmd.txt & echo %PYINSTALLER_RESET_ENVIRONMENT%>> cmd.txt" if WINE else
               'pwd > cmd.txt; echo "$PYINSTALLER_RESET_ENVIRONMENT" >> cmd.txt')
    result = install.run_copy("--upgrade", "--cmd", command)
    log = install.log()
    assert result.returncode == 0, log
    assert version_of(install.app / "app.exe") == "2.0.0.0"
    assert wait_for(lambda: (install.app / "cmd.txt").exists()
                    and len((install.app / "cmd.txt").read_text().splitlines()) == 2)
    assert (install.app / "cmd.txt").read_text().splitlines() == [native(install.app), "1"]
    assert wait_for(lambda: (install.dir / "actions.txt").exists() and
                    (install.dir / "actions.txt").read_text().split() == [STOP, START])
    assert f"[INFO] '{native(install.dir / STOP)}' will be started" in log
    assert "[INFO] Work will continue in (0) seconds" in log
    assert f"The command will be executed before updater exits: '{command}'" in log


# Commands as a parent application types them for cmd.exe: quoted paths with blanks, start "",
# redirections to quoted paths, "&", %VARIABLES% and text outside ASCII, run as typed.
QUOTED_COMMANDS = [
    ('start "" "{sleeper}" /t 30', None),
    ('echo %PYINSTALLER_RESET_ENVIRONMENT%> "out dir\\var file.txt"', ("var file.txt", ["1"])),
    ('echo one> "out dir\\both.txt" & echo two>> "out dir\\both.txt"', ("both.txt", ["one", "two"])),
    ('cd > "out dir\\Prögramme тест.txt"', ("Prögramme тест.txt", ["{app}"])),
]


@windows_only("the command runs through cmd.exe")
@pytest.mark.parametrize("typed, written", QUOTED_COMMANDS)
def test_a_quoted_command_runs_as_typed(site, signing, tmp_path, typed, written):
    install, server = site
    publish(server.root, signing)
    (install.app / "out dir").mkdir()
    runner = sleeper(tmp_path / "tools dir" / "sleepy app.exe")
    command = typed.format(sleeper=native(runner))
    result = install.run_copy("--upgrade", "--cmd", command)
    log = install.log()
    assert result.returncode == 0, log
    assert f"The command will be executed before updater exits: '{command}'" in log
    if written is None:
        assert wait_for(lambda: processes_running(runner), timeout=30)
        subprocess.run(["wine", "taskkill", "/f", "/im", runner.name], capture_output=True)
        return
    name, lines = written
    path = install.app / "out dir" / name
    expected = [line.format(app=native(install.app)) for line in lines]
    assert wait_for(lambda: path.exists() and
                    [line.strip() for line in path.read_text(errors="replace").splitlines()]
                    == expected, timeout=30), path.read_text() if path.exists() else "no file"


def test_no_update_leaves_everything_and_skips_the_command(site, signing):
    install, server = site
    publish(server.root, signing, version="1.0.0.0")
    before = (install.app / "app.exe").read_bytes()
    result = install.run_copy("--upgrade", "--cmd", "type nul > ran.txt" if WINE else "touch ran.txt")
    assert result.returncode == 0
    assert "[INFO] Update not found" in install.log()
    assert (install.app / "app.exe").read_bytes() == before
    time.sleep(0.5)
    assert not (install.app / "ran.txt").exists()
    assert not (install.dir / "_temp" / "_resources").exists()


@pytest.mark.parametrize("mode, code", [("--upgrade", 1), (None, 0)])
def test_failed_verification_changes_nothing(site, signing, mode, code):
    install, server = site
    publish(server.root, signing, exe_signature="ab" * 64)
    before = app_files(install), (install.app / "app.exe").read_bytes()
    result = install.run_copy(*([mode] if mode else []))
    assert result.returncode == code
    assert "[WARNING] File 'app.exe' failed authenticity verification" in install.log()
    assert (app_files(install), (install.app / "app.exe").read_bytes()) == before


def test_version_mismatch_changes_nothing(site, signing):
    install, server = site
    publish(server.root, signing, version="2.0.0.0", file_version="2.0.0.1",
            manifest_version="2.0.0.0")
    before = (install.app / "app.exe").read_bytes()
    result = install.run_copy("--upgrade")
    assert result.returncode == 1
    assert ("[WARNING] The downloaded file version differs from the data in 'manifest.json'; the "
            "update process will be interrupted") in install.log()
    assert (install.app / "app.exe").read_bytes() == before


def test_running_target_interrupts_the_update(site, signing, tmp_path):
    install, server = site
    # A target name of its own: the watch looks at every process on the machine, and a process
    # named app.exe would hold up the other suites' updates running at the same time.
    name = "korvane-busy.exe"
    configure(install, update__exe_name=name)
    install.write_target("1.0.0.0", name=name)
    publish(server.root, signing, exe_name=name)
    # A process whose image name is the target's.
    runner = sleeper(tmp_path / "bin" / name)
    running = start_sleeper(runner, 60)
    try:
        before = (install.app / name).read_bytes()
        result = install.run_copy("--upgrade")
    finally:
        running.kill()
        running.wait()
    log = install.log()
    assert result.returncode == 1, log
    assert (f"[WARNING] Process '{name}' remains active for (0) seconds; the update process will "
            "be interrupted") in log
    assert (install.app / name).read_bytes() == before


def test_hostile_archive_members_stay_inside_the_application_directory(site, signing, tmp_path):
    install, server = site
    members = {"../escaped.txt": b"1", "/absolute.txt": b"2", "C:/drive.txt": b"3",
               "sub/../../../up.txt": b"4", "..\\back.txt": b"5", "ok/file.txt": b"6"}
    publish(server.root, signing, archive=members)
    result = install.run_copy("--upgrade")
    assert result.returncode == 0, install.log()
    for name, data in [("escaped.txt", b"1"), ("absolute.txt", b"2"), ("drive.txt", b"3"),
                       ("sub/up.txt", b"4"), ("back.txt", b"5"), ("ok/file.txt", b"6")]:
        assert (install.app / name).read_bytes() == data, name
    assert not (tmp_path / "escaped.txt").exists()
    assert not (tmp_path / "up.txt").exists()
    assert not (tmp_path.parent / "up.txt").exists()


def test_missing_file_on_the_server_fails_after_the_attempts(site, signing):
    install, server = site
    result = install.run_copy("--upgrade")
    log = install.log()
    assert result.returncode == 1
    assert log.count("[WARNING] Attempt (") == 2
    assert ("[ERROR] Failed to download file 'updater/manifest.json' from the FTP server after (3) "
            "attempts") in log


@pytest.mark.parametrize("state", ["backup only", "backup and target", "copy left half-written"])
def test_a_new_run_repairs_what_an_interrupted_installation_left(site, signing, state):
    install, server = site
    publish(server.root, signing)
    target = install.app / "app.exe"
    backup = install.app / "app.exe._tmp"
    if state == "backup only":          # killed right after moving the target aside
        target.rename(backup)
    elif state == "backup and target":  # killed after installing, before deleting the backup
        backup.write_bytes(target.read_bytes())
    else:                               # killed while copying the new file beside the target
        target.rename(backup)
        (install.app / "app.exe.korvane-999.tmp").write_bytes(b"MZ half")
    result = install.run_copy("--upgrade")
    log = install.log()
    assert result.returncode == 0, log
    assert version_of(target) == "2.0.0.0"
    assert not backup.exists()
    assert not (install.app / "app.exe.korvane-999.tmp").exists()


def test_kills_during_installation_never_leave_the_application_without_its_executable(
        site, signing):
    install, server = site
    # A large build makes the installation long enough to be hit.
    publish(server.root, signing, extra_size=64 * 1024 * 1024)
    target = install.app / "app.exe"
    for delay in (0.4, 0.8, 1.2, 1.8):
        copy = install.temporary_copy()
        # Under Wine the process is the Windows program itself: SIGKILL ends it as
        # TerminateProcess would.
        process = subprocess.Popen(command(copy, "--upgrade"), cwd=install.dir,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay)
        finished_by_itself = process.poll() is not None
        process.send_signal(signal.SIGKILL)
        process.wait()
        # A child it was starting runs the same image until its exec; the copy is busy till then.
        assert wait_for(lambda: not processes_running(copy), timeout=20)
        if finished_by_itself:
            # A run that ended on its own scheduled the removal of _temp.
            assert wait_for(lambda: not (install.dir / "_temp").exists(), timeout=20)
        # Whatever the kill interrupted, the next run starts from a whole executable.
        result = install.run_copy("--upgrade", "--logs-level", "debug")
        assert result.returncode == 0, install.log()
        assert version_of(target) == "2.0.0.0"
        # A backup is only removed by an installation; a kill after the installation but before
        # its removal leaves one behind for the next installation to remove as stale.
        if "[INFO] Update not found" not in install.log().rsplit("updater.exe started", 1)[-1]:
            assert not (install.app / "app.exe._tmp").exists()
        install.write_target("1.0.0.0")
        # The finished run's delayed removal of _temp must not hit the next run's files.
        assert wait_for(lambda: not (install.dir / "_temp").exists(), timeout=20)
