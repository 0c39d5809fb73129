"""The check mode as a parent application sees it: one line on standard output, the exit code,
nothing left behind, and a parent that closed its end of the pipe or gave no output at all."""
import json
import os
import subprocess

import pytest

from conftest import command, default_config

CLOSED = ("[INFO] The update check result could not be sent because the parent application "
          "closed the output channel")


@pytest.fixture
def checked(install, ftp_server):
    """An installation at 1.2.3.4 and a server publishing `version`."""
    server = ftp_server()
    config = default_config()
    config["ftp"]["ftp_server"] = server.address
    install.write_config(config)
    install.write_target("1.2.3.4")

    def publish(version):
        server.put("updater/manifest.json", json.dumps(
            {"app.exe": {"version": version, "signature": "None"}}).encode())
    return install, publish


@pytest.mark.parametrize("published, answer", [
    ("1.2.10.0", b"true\n"),   # compared as numbers, not as text
    ("1.2.3.4", b"false\n"),
    ("0.9.9.9", b"false\n"),
    ("65535.0.0.0", b"true\n"),
])
def test_answer_line(checked, published, answer):
    install, publish = checked
    publish(published)
    result = install.run("--check")
    assert result.returncode == 0, install.log()
    assert result.stdout == answer
    assert not (install.dir / "_resources").exists()
    assert not (install.dir / "_temp").exists()


@pytest.mark.parametrize("published, shown", [
    ("1.x", "1.x"),
    ("1.2.3", "1.2.3"),           # a fixed file version always has four numbers
    ("2.0", "2.0"),
    (2, "2"),
    ("65536.0.0.0", "65536.0.0.0"),
    ("2.0.0.0.0.0", "2.0.0.0.0.0"),
    ("1.2.3.-4", "1.2.3.-4"),
])
def test_impossible_version_fails_without_an_answer(checked, published, shown):
    install, publish = checked
    publish(published)
    result = install.run("--check")
    assert result.returncode == 1
    assert result.stdout == b""
    assert (f"[ERROR] Failed to convert file version information '{shown}' to a suitable format "
            "for comparison with '1.2.3.4'") in install.log()
    assert not (install.dir / "_resources").exists()


def test_parent_closed_the_pipe(checked):
    install, publish = checked
    publish("1.2.10.0")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        process = subprocess.run(command(install.binary, "--check"), cwd=install.dir,
                                 stdout=write_end, stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(write_end)
    assert process.returncode == 0
    assert CLOSED in install.log()


def test_no_standard_output_at_all(checked):
    install, publish = checked
    publish("1.2.10.0")
    process = subprocess.run(command(install.binary, "--check"), cwd=install.dir,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                             preexec_fn=lambda: os.close(1))
    assert process.returncode == 0
    assert CLOSED in install.log()


def test_check_from_the_temporary_copy_answers_in_the_same_process(checked):
    install, publish = checked
    publish("1.2.10.0")
    result = install.run_copy("--check")
    assert result.returncode == 0
    assert result.stdout == b"true\n"
    assert "updater.exe started" not in install.log()


def test_checks_started_together_all_answer(checked):
    # Each check removes _resources when it ends: checks started together take turns with it.
    install, publish = checked
    publish("1.2.10.0")
    for _ in range(5):
        checks = [subprocess.Popen(command(install.binary, "--check"), cwd=install.dir,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                  for _ in range(6)]
        answers = [(check.communicate(timeout=60)[0], check.returncode) for check in checks]
        assert answers == [(b"true\n", 0)] * 6, install.log()
    assert not (install.dir / "_resources").exists()
