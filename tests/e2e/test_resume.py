"""Downloads that resume: an attempt that ends half way leaves its bytes, and the next one asks
only for the rest over HTTP (Range guarded by If-Range) or FTP (REST); a file that changed in
between is fetched whole, and a resumed file that fails verification is fetched once more from
the beginning."""
import os

import pytest

import pe_fixture

from conftest import EXE, default_config, processes_running, wait_for
from http_server import HttpServer
from release import publish

# Large enough that half of it lies in the payload, past the version resource.
PAYLOAD = 300_000


def http_site(install, root, base):
    server = HttpServer(root).start()
    config = default_config()
    config["update"]["attempt_count"] = 3
    config["update"]["attempt_timeout"] = 0
    http = config["update"]["http_update"]
    http["enabled"] = True
    http["data_connection"]["url"] = server.url(base)
    install.write_config(config)
    install.write_target("1.0.0.0")
    return server


def run_update(install):
    result = install.run()
    assert result.returncode == 0
    copy = install.dir / "_temp" / f"updater{EXE}"
    assert wait_for(lambda: not processes_running(copy), timeout=60)
    return install.log()


def replace(path, data):
    """Writes `data` as a new file in place of `path` (a new inode, so a new ETag)."""
    temporary = path.with_suffix(".new")
    temporary.write_bytes(data)
    os.replace(temporary, path)


def exe_requests(server):
    with server.lock:
        return [r for r in server.requests if r.path.endswith("/app.exe")]


def test_http_download_resumes_after_a_dropped_connection(install, tmp_path, signing):
    root = tmp_path / "www"
    exe = publish(root, signing, payload=b"x" * PAYLOAD)
    server = http_site(install, root, "first/1/half/updater")
    try:
        log = run_update(install)
    finally:
        server.stop()
    assert (install.app / "app.exe").read_bytes() == exe, log
    first, second = exe_requests(server)
    assert "Range" not in first.headers
    assert second.headers["Range"] == f"bytes={len(exe) // 2}-"
    assert second.headers["If-Range"].startswith('"')
    assert first.sent + second.sent == len(exe)
    assert f"[DEBUG] Asking for the rest of file 'app.exe' from byte {len(exe) // 2}" in log
    assert "[DEBUG] Response code: 206" in log
    assert "[INFO] File 'app.exe' passed authenticity verification" in log


@pytest.mark.parametrize("honours_if_range", [True, False])
def test_http_file_changed_between_attempts(install, tmp_path, signing, honours_if_range):
    """The manifest signs build B, the first attempt gets half of build A, then B replaces A. A
    server that honours If-Range answers the resumed request with B whole (200); one that ignores
    it splices B's second half onto A's first, which fails verification and is fetched again."""
    root = tmp_path / "www"
    old = publish(root, signing, payload=b"A" * PAYLOAD)
    new = publish(root, signing, payload=b"B" * PAYLOAD)
    assert len(old) == len(new)
    target = root / "updater" / "app.exe"
    replace(target, old)
    base = "first/1/half/updater" if honours_if_range else "first/1/half/no-if-range/updater"
    server = http_site(install, root, base)
    server.on_half = lambda path: path.endswith("/app.exe") and replace(target, new)
    try:
        log = run_update(install)
    finally:
        server.stop()
    assert (install.app / "app.exe").read_bytes() == new, log
    requests = exe_requests(server)
    assert requests[1].headers["Range"] == f"bytes={len(new) // 2}-"
    retried = "[WARNING] Resumed file 'app.exe' failed authenticity verification; downloading " \
              "it again from the beginning"
    if honours_if_range:
        assert len(requests) == 2
        assert requests[1].sent == len(new)
        assert retried not in log
    else:
        assert len(requests) == 3
        assert "Range" not in requests[2].headers
        assert retried in log
    assert "[INFO] File 'app.exe' passed authenticity verification" in log


def test_ftp_download_resumes_after_a_dropped_transfer(install, ftp_server, signing):
    half = len(pe_fixture.build_pe("2.0.0.0", payload=b"x" * PAYLOAD)) // 2
    server = ftp_server(drop_data_after=half, block_size=4096)
    exe = publish(server.root, signing, payload=b"x" * PAYLOAD)
    config = default_config()
    config["ftp"]["ftp_server"] = server.address
    config["update"]["attempt_count"] = 3
    config["update"]["attempt_timeout"] = 0
    install.write_config(config)
    install.write_target("1.0.0.0")
    log = run_update(install)
    assert (install.app / "app.exe").read_bytes() == exe, log
    commands = server.commands()
    assert [c for c in commands if c.startswith("RETR ") and c.endswith("app.exe")] == \
        ["RETR updater/app.exe"] * 2
    assert f"REST {half}" in commands
    assert "MDTM updater/app.exe" in commands
    assert f"[DEBUG] Asking for the rest of file 'app.exe' from byte {half}" in log
    assert "[INFO] File 'app.exe' passed authenticity verification" in log
