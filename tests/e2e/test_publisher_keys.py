"""The publisher's keys end to end: --keygen makes one that only its owner can read, and --mkey and
--record-key take keys from a file, standard input or the environment, so that no command line on
the machine and no output or log line ever holds one."""
import hashlib
import json
import os
import stat
import subprocess
import time

import pytest
from nacl.signing import VerifyKey

import pe_fixture
import records
from conftest import WINE, command, default_config, native


def publisher(install):
    install.write_config(default_config())
    exe = pe_fixture.build_pe("3.1.4.1592", payload=b"build")
    (install.dir / "app.exe").write_bytes(exe)
    return exe


def exe_signature_verifies(install, exe, public_hex):
    manifest = records.read_manifest(install.dir)
    message = f"3.1.4.1592:{len(exe)}:app.exe:{hashlib.sha256(exe).hexdigest()}".encode()
    VerifyKey(bytes.fromhex(public_hex)).verify(
        message, bytes.fromhex(manifest["app.exe"]["signature"]))
    return manifest


def command_lines():
    """Every process's command line on the machine, as /proc shows it to this user."""
    lines = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    lines.append(cmdline.read())
            except OSError:
                pass
    return lines


def run_sampled(install, args, env, stdin=None):
    """Runs the updater while sampling every command line on the machine until it ends. A test
    build pauses once the keys are read, so that the samples see it signing."""
    env = dict(env, KORVANE_TEST_PAUSE_AT="publisher-keys-read=700")
    process = subprocess.Popen(command(install.binary, *args), cwd=install.dir, env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    if stdin is not None:
        process.stdin.write(stdin)
    process.stdin.close()
    samples = []
    while process.poll() is None:
        samples.extend(command_lines())
        time.sleep(0.01)
    out, err = process.stdout.read(), process.stderr.read()
    return process.returncode, out, err, samples


def test_keygen_writes_an_owner_only_key_and_prints_only_its_public_half(install):
    key_file = install.dir / "release.key"
    result = install.run("--keygen", native(key_file))
    assert result.returncode == 0, install.log()

    text = key_file.read_text()
    assert len(text.strip()) == 64 and text.endswith("\n"), text
    key = records.Key(text.strip())
    printed = dict(line.split("=", 1) for line in result.stdout.decode().splitlines()
                   if line.startswith(("SIGNATURE_PUBLIC_KEY=", "KEY_ID=")))
    assert printed == {"SIGNATURE_PUBLIC_KEY": key.public.hex(), "KEY_ID": key.id}
    for seen in (result.stdout.decode(), result.stderr.decode(), install.log()):
        assert key.hex not in seen
    if not WINE:
        assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    # Created new only: a second run leaves the key as it was.
    again = install.run("--keygen", native(key_file))
    assert again.returncode == 1
    assert f"[ERROR] Failed to write a new private key to '{native(key_file)}'" in install.log()
    assert key_file.read_text() == text

    # The new key signs a manifest straight from its file.
    exe = publisher(install)
    result = install.run("--mkey", "@release.key", "--sequence", "3")
    assert result.returncode == 0, install.log()
    exe_signature_verifies(install, exe, key.public.hex())


@pytest.mark.parametrize("source", ["file", "stdin", "env"])
def test_mkey_signs_with_a_key_that_no_command_line_or_output_shows(install, source):
    exe = publisher(install)
    key, record_key = records.Key(), records.Key()
    (install.dir / "record.key").write_text(record_key.hex + "\r\n")
    env, stdin = dict(os.environ), None
    if source == "file":
        (install.dir / "main.key").write_text(key.hex + "\n")
        given = "@main.key"
    elif source == "stdin":
        given, stdin = "-", (key.hex + "\n").encode()
    else:
        env["PUBLISHER_KEY"] = key.hex
        given = "env:PUBLISHER_KEY"

    code, out, err, samples = run_sampled(
        install, ["--mkey", given, "--record-key", "@record.key", "--sequence", "9"], env, stdin)
    log = install.log()
    assert code == 0, log
    assert any(b"--mkey" in s for s in samples), "no sample saw the run"
    for secret in (key.hex, record_key.hex):
        assert not [s for s in samples if secret.encode() in s.lower()]
        assert secret not in out.decode() + err.decode() + log
    assert "visible to every user" not in log

    manifest = exe_signature_verifies(install, exe, key.public.hex())
    record = manifest[records.RECORD]
    assert f"signature {record_key.id} " in record and f"signature {key.id} " not in record


def test_a_key_on_the_command_line_still_signs_with_a_warning(install):
    exe = publisher(install)
    key = records.Key()
    result = install.run("--mkey", key.hex, "--sequence", "4")
    log = install.log()
    assert result.returncode == 0, log
    assert ("[WARNING] The private key given with --mkey on the command line is visible to every "
            "user of this machine and stays in the shell's history; give it as @FILE, - "
            "(standard input) or env:NAME") in log
    assert key.hex not in log and key.hex not in result.stdout.decode()
    exe_signature_verifies(install, exe, key.public.hex())


@pytest.mark.parametrize("args, files, cause", [
    (["--mkey", "@absent.key"], {}, "cannot read the key for --mkey from '"),
    (["--mkey", "env:KORVANE_TEST_UNSET_KEY"], {},
     "the environment variable 'KORVANE_TEST_UNSET_KEY' named for --mkey is not set"),
    (["--mkey", "-", "--record-key", "-"], {},
     "standard input gives one key only; give the others as @FILE or env:NAME"),
    (["--mkey", "@empty.key"], {"empty.key": "\n"}, "the key for --mkey is empty"),
    (["--mkey", "@short.key"], {"short.key": "ab" * 31 + "\n"},
     "an Ed25519 private key has 31 bytes, not 32"),
    (["--mkey", "@big.key"], {"big.key": "0" * 5000}, "more than the 4096 expected"),
])
def test_mkey_refuses_a_key_it_cannot_read_and_writes_nothing(install, args, files, cause):
    publisher(install)
    for name, text in files.items():
        (install.dir / name).write_text(text)
    result = install.run(*args, "--sequence", "2")
    log = install.log()
    assert result.returncode == 1, log
    assert "[ERROR] Failed to read the private" in log
    assert cause in log
    assert not (install.dir / "manifest.json").exists()
    for text in files.values():
        if text.strip():
            assert text.strip() not in log
