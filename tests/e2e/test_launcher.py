"""The launcher: it copies itself and updater.json into _temp, starts the copy with the forwarded
options in its own directory without waiting, and the finished copy's _temp goes about 7 seconds
later. Where the copy's command line matters, the file the launcher copies is a recorder that
writes what it was started with: a Python script, or under Wine record_start.exe."""
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import (EXE, WINE, WINE_TOOLS, command, default_config, native, processes_running,
                      wait_for)

RECORDER = """#!{python}
import json, os, sys, time
record = {record!r}
with open(record + ".part", "w") as out:
    json.dump({{"argv": sys.argv, "cwd": os.getcwd()}}, out)
os.rename(record + ".part", record)
print("the copy speaks", flush=True)
time.sleep(2)
open({done!r}, "w").close()
"""


def start_launcher(binary, cwd, *args, output=None, env=None):
    """Runs the launcher with its streams to `output` (or nowhere); returns (exit code, seconds)."""
    started = time.monotonic()
    with open(output or os.devnull, "wb") as sink:
        code = subprocess.run(command(binary, *args), cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=sink, stderr=sink, timeout=60, env=env).returncode
    return code, time.monotonic() - started


@pytest.fixture
def outside_launcher(install, tmp_path):
    """The real updater kept outside the updater directory, to be started there with the updater
    directory as its working directory; the file the launcher copies is the test's to choose."""
    binary = tmp_path / "bin" / f"updater{EXE}"
    binary.parent.mkdir()
    os.replace(install.binary, binary)
    install.write_config(default_config())
    return binary


def put_recorder(path, record, done):
    """Puts the recorder at `path`; returns the environment the launcher is started with."""
    if WINE:
        path.write_bytes((WINE_TOOLS / "record_start.exe").read_bytes())
        return dict(os.environ, KORVANE_RECORD=native(record), KORVANE_RECORD_DONE=native(done))
    path.write_text(RECORDER.format(python=sys.executable, record=str(record), done=str(done)))
    path.chmod(0o755)
    return None


@pytest.mark.parametrize("args, forwarded", [
    ([], []),
    (["--logs-clear", "007", "--gui", "--logs-level", "debug", "--upgrade", "--logs-dir",
      "my logs", "--cmd", "echo 'a b'"],
     ["--upgrade", "--cmd", "echo 'a b'", "--gui", "--logs-dir", "my logs", "--logs-level",
      "DEBUG", "--logs-clear", "7"]),
    (["--upgrade", "--cmd", ""], ["--upgrade", "--cmd", ""]),
])
def test_copy_starts_with_the_forwarded_list_in_the_launchers_directory(
        install, outside_launcher, tmp_path, args, forwarded):
    record, done = tmp_path / "record.json", tmp_path / "done"
    recorder = install.dir / f"updater{EXE}"
    env = put_recorder(recorder, record, done)
    # A _temp left by an earlier run is reused: its files are overwritten, others stay.
    temp = install.dir / "_temp"
    temp.mkdir()
    (temp / f"updater{EXE}").write_text("stale copy")
    (temp / "updater.json").write_text("{}")
    (temp / "leftover").write_text("kept")

    output = tmp_path / "output.txt"
    code, seconds = start_launcher(outside_launcher, install.dir, *args, output=output, env=env)
    assert code == 0, install.log()
    assert not done.exists(), "the launcher waited for the copy"
    assert wait_for(record.exists, timeout=10), install.log()
    seen = json.loads(record.read_text(encoding="utf-8"))
    assert seen["argv"] == [native(temp / f"updater{EXE}"), *forwarded]
    assert seen["cwd"].rstrip("\\") == native(outside_launcher.parent)
    assert (temp / f"updater{EXE}").read_bytes() == recorder.read_bytes()
    assert (temp / "updater.json").read_bytes() == (install.dir / "updater.json").read_bytes()
    assert (temp / "leftover").read_text() == "kept"
    # The copy writes to the launcher's own standard output. On Windows it is started without
    # handles of its own and inherits none, so its output goes nowhere, as with no redirection
    # there.
    assert WINE or wait_for(lambda: "the copy speaks" in output.read_text(), timeout=10)
    assert wait_for(done.exists, timeout=10)


def test_plain_start_runs_the_copy_whose_temp_goes_seven_seconds_after_it(install):
    install.write_config(default_config())
    code, seconds = start_launcher(install.binary, install.dir)
    assert code == 0
    temp = install.dir / "_temp"
    copy = temp / f"updater{EXE}"
    # The copy ran (its start line comes after the launcher's) and ended.
    assert wait_for(lambda: "[INFO] updater.exe started" in install.log(), timeout=30)
    assert wait_for(lambda: not processes_running(copy), timeout=60)
    ended = time.monotonic()
    assert copy.read_bytes() == install.binary.read_bytes()
    assert WINE or os.access(copy, os.X_OK)
    assert (temp / "updater.json").read_bytes() == (install.dir / "updater.json").read_bytes()
    assert f"Command sent to clean up the temporary directory: '{native(temp)}'" in install.log()
    time.sleep(4)
    assert temp.exists(), "removed before its 7-second wait"
    assert wait_for(lambda: not temp.exists(), timeout=15)
    assert time.monotonic() - ended > 6
    # Nothing but _temp went.
    assert install.binary.exists() and (install.dir / "updater.json").exists()
    assert (install.dir / "logs" / "updater.log").exists()


@pytest.mark.parametrize("case", ["no such file", "not executable"])
def test_launcher_that_cannot_start_the_copy_fails(install, outside_launcher, case):
    if case == "not executable":
        if WINE:
            (install.dir / "updater.exe").write_bytes(b"not a program")
        else:
            (install.dir / "updater").write_text("#!/bin/sh\nexit 0\n")
            (install.dir / "updater").chmod(0o644)
    code, _ = start_launcher(outside_launcher, install.dir)
    log = install.log()
    assert code == 1, log
    assert "[CRITICAL] Failed to start the update\nTraceback" in log.replace("\r\n", "\n")
    assert "updater.exe started" not in log
