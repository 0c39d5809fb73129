"""A download changed on disk while it is still arriving: the server holds the file half way
while the test overwrites four bytes of the partial file (and puts the modification time back),
then sends the rest. The bytes changed were received and hashed as they arrived, but not yet read
back from disk: the file on disk is then not the file received, and the update refuses it as a
failed verification, the application left as it was. A part already read back is guarded by the
file's permissions instead (POSIX: a folder and file only the updater's user may write; Windows:
no write sharing), which the row checks on POSIX."""
import os
import stat
import time

import pytest

from conftest import WINE, Spawned, command, default_config, wait_for
from hostile_server import HostileServer
from release import publish

MIB = 1 << 20
HOLD_AT = 2 * MIB + MIB // 2  # two whole pieces of 1 MiB are read back by then, not the third
TAMPER_AT = 2 * MIB + 100_000  # inside the third piece
FAILED = {"app.exe": "[WARNING] File 'app.exe' failed authenticity verification",
          "app.zip": "[WARNING] ZIP archive 'app.zip' failed authenticity verification"}


@pytest.fixture
def server():
    started = HostileServer()
    yield started
    started.hold_release.set()
    started.stop()


def tamper(path):
    facts = os.stat(path)
    with open(path, "r+b") as file:
        file.seek(TAMPER_AT)
        original = file.read(4)
        file.seek(TAMPER_AT)
        file.write(bytes(b ^ 0xFF for b in original))
    os.utime(path, ns=(facts.st_atime_ns, facts.st_mtime_ns))


@pytest.mark.parametrize("transport", ["http", "ftp"])
@pytest.mark.parametrize("held", ["app.exe", "app.zip"])
def test_download_changed_while_it_arrives_is_refused(install, keys, tmp_path, server, transport,
                                                      held):
    if not keys.get("SIGNING_KEY"):
        pytest.skip("this build was given a public key without its private key")
    folder = tmp_path / "published"
    publish(folder, keys, ftp_path="", extra_size=3 * MIB,
            archive={"data.bin": os.urandom(3 * MIB)})
    for path in folder.iterdir():
        server.publish(path.name, "held" if path.name == held else "plain", path.read_bytes())
    server.hold_at = HOLD_AT
    config = default_config()
    server.point(config, transport)
    install.write_config(config)
    install.write_target("1.0.0.0")
    before = (install.app / "app.exe").read_bytes()

    run = Spawned(command(install.temporary_copy(), "--upgrade"), cwd=install.dir)
    try:
        partial = install.dir / "_temp" / "_resources" / held
        assert wait_for(server.hold_reached.is_set, timeout=60), install.log()
        assert wait_for(lambda: partial.exists() and partial.stat().st_size >= HOLD_AT)
        time.sleep(0.5)  # the read-back has taken the whole pieces by now
        if not WINE:
            assert stat.S_IMODE(partial.stat().st_mode) == 0o600
            assert stat.S_IMODE(partial.parent.stat().st_mode) == 0o700
        tamper(partial)
        server.hold_release.set()
        code, _, _ = run.finish(timeout=60)
    finally:
        if run.poll() is None:
            run.kill()
    log = install.log()
    assert code == 1, log
    refused = log.index(f"[WARNING] File '{held}' on disk is not the file received: SHA-256 ")
    assert log.index(FAILED[held]) > refused
    assert "Integrity check passed" not in log
    assert f"'{held}' passed authenticity verification" not in log
    assert (install.app / "app.exe").read_bytes() == before
    assert sorted(p.name for p in install.app.iterdir()) == ["app.exe", "updater"]
