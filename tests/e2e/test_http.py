"""Downloads from HTTP storage through the check mode: both forms of the base URL, refused
statuses, redirects, content coding, certificates, addresses that cannot be used and the FTP
mirror."""
import hashlib
import json
import ssl
import time
import urllib.request

import pytest
from cryptography.fernet import Fernet

import pe_fixture
from conftest import WINE, certificate_authority, default_config, native, windows_only
from ftp_server import FtpServer
from http_server import HttpServer, make_self_signed, make_signed

MANIFEST = {"app.exe": {"version": "2.0.0.0"}}


@pytest.fixture
def store(tmp_path):
    root = tmp_path / "www"
    (root / "updater").mkdir(parents=True)
    (root / "updater" / "manifest.json").write_text(json.dumps(MANIFEST))
    return root


@pytest.fixture
def server(store):
    with HttpServer(store) as running:
        yield running


def http_config(url, attempts=3, timeout=0, mirror=False):
    config = default_config()
    config["update"]["attempt_count"] = attempts
    config["update"]["attempt_timeout"] = timeout
    http = config["update"]["http_update"]
    http["enabled"] = True
    http["ftp_mirror_update"] = mirror
    http["data_connection"]["url"] = url
    return config


def check(install, config):
    install.write_config(config)
    install.write_target("1.0.0.0")
    return install.run("--check", timeout=90)


def lines(log, level):
    return [line for line in log.splitlines() if f"] [{level}] " in line]


def final_error(log, name, attempts):
    """The final ERROR record of the HTTP transport with its trace."""
    head = f"[ERROR] Failed to download file '{name}' from HTTP storage after ({attempts}) attempts"
    assert head in log, log
    return log[log.index(head):]


@pytest.mark.parametrize("base", ["updater", "updater/", "gzip/updater", "redirect/3/updater"])
def test_check_fetches_the_manifest(install, server, base):
    result = check(install, http_config(server.url(base)))
    log = install.log()
    assert result.returncode == 0, log
    assert result.stdout == b"true\n"
    paths = server.paths()
    assert paths[-1] == "/" + base.rstrip("/").replace("redirect/3", "redirect/0") + \
        "/manifest.json"
    assert len(paths) == (4 if base.startswith("redirect") else 1)
    resources = install.dir / "_resources"
    for expected in [
            f"[DEBUG] Created a temporary directory for downloading update files: '{native(resources)}'",
            "[DEBUG] Sending an HTTP request to download file 'manifest.json'",
            "[DEBUG] Response code: 200",
            f"[DEBUG] File 'manifest.json' was successfully downloaded from HTTP storage to "
            f"'{native(resources)}'"]:
        assert expected in log
    assert lines(log, "WARNING") == [l for l in lines(log, "WARNING") if "URL encryption" in l]
    assert f"127.0.0.1:{server.port}" not in log


@pytest.mark.parametrize("code,pause", [(404, 1), (204, 0), (206, 0), (500, 0)])
def test_a_refused_status_costs_every_attempt_then_ends_the_process(install, server, code,
                                                                    pause):
    server.refused_body_size = 16 << 20
    started = time.monotonic()
    result = check(install, http_config(server.url(f"status/{code}/updater"), 3, pause))
    took = time.monotonic() - started
    log = install.log()

    assert result.returncode == 1
    assert result.stdout == b""
    assert took >= 2 * pause
    assert [l.split("] [WARNING] ")[1] for l in lines(log, "WARNING") if "Attempt" in l] == [
        f"Attempt ({n}) to download file 'manifest.json' from HTTP storage failed. Retrying in "
        f"({pause}) seconds..." for n in (1, 2)]
    trace = final_error(log, "manifest.json", 3)
    assert (f"Failed to download file 'manifest.json' from HTTP storage. Response code: {code}"
            in trace)
    assert len(server.paths()) == 3
    assert "FTP server" not in log
    assert "Response code: 200" not in log
    assert not (install.dir / "_resources").exists()
    assert f"127.0.0.1:{server.port}" not in log
    if code != 204:
        # The client hung up after the headers instead of reading the refused body.
        for record in server.requests:
            assert record.done.wait(10)
            assert record.body_complete is False


@pytest.mark.parametrize("base,reason", [
    # libcurl for Windows refuses the file: address as a URL it cannot parse.
    ("redirect-file/updater",
     "URL using bad/illegal format or missing URL" if WINE else "Unsupported protocol"),
    ("redirect/11/updater", "Number of redirects hit maximum amount"),
])
def test_a_redirect_that_cannot_be_followed_fails(install, server, store, base, reason):
    result = check(install, http_config(server.url(base), attempts=1))
    log = install.log()
    assert result.returncode == 1
    assert result.stdout == b""
    assert reason in final_error(log, "manifest.json", 1)
    assert "Attempt (" not in log


def test_https_with_an_untrusted_certificate_fails(install, store, tmp_path):
    cert, key = make_self_signed(tmp_path)
    with HttpServer(store, cert, key) as server:
        # The server itself works for a client that trusts its certificate.
        trusting = ssl.create_default_context(cafile=cert)
        with urllib.request.urlopen(server.url("updater/manifest.json"), context=trusting) as r:
            assert json.loads(r.read()) == MANIFEST
        trusted_requests = len(server.paths())
        result = check(install, http_config(server.url("updater"), attempts=2))
        log = install.log()
        assert len(server.paths()) == trusted_requests
    assert result.returncode == 1
    assert "SSL peer certificate or SSH remote key was not OK" in final_error(
        log, "manifest.json", 2)
    assert f"127.0.0.1:{server.port}" not in log


@windows_only("the test certificate authority is trusted in the Wine prefix's root store, not in "
              "this machine's")
def test_https_with_a_certificate_from_the_windows_root_store_is_accepted(install, store,
                                                                         tmp_path):
    cert, key = make_signed(tmp_path, *certificate_authority())
    with HttpServer(store, cert, key) as server:
        result = check(install, http_config(server.url("updater"), attempts=1))
        paths = server.paths()
    assert result.returncode == 0, install.log()
    assert result.stdout == b"true\n"
    assert paths == ["/updater/manifest.json"]


@pytest.mark.parametrize("kind", ["empty", "no scheme", "token with the switch off"])
def test_an_address_without_a_scheme_fails_every_attempt(install, server, keys, kind):
    url = {"empty": "",
           "no scheme": f"127.0.0.1:{server.port}/updater/",
           "token with the switch off": Fernet(keys["CRYPTO_KEY"].encode()).encrypt(
               server.url("updater/").encode()).decode()}[kind]
    result = check(install, http_config(url, attempts=2))
    log = install.log()
    assert result.returncode == 1
    assert len([l for l in lines(log, "WARNING") if "Attempt (1)" in l]) == 1
    assert "the URL is not valid" in final_error(log, "manifest.json", 2)
    assert server.paths() == []


def test_a_base_url_that_is_not_text_ends_the_check_without_retries(install, server):
    result = check(install, http_config(5))
    log = install.log()
    assert result.returncode == 1
    assert "[ERROR] Failed to check the file version on the remote server" in log
    assert "Attempt (" not in log
    assert "Sending an HTTP request" not in log


@pytest.mark.parametrize("mirror_has_file", [True, False])
def test_the_ftp_mirror_fetches_what_http_refused(install, server, tmp_path, mirror_has_file):
    ftp = FtpServer(tmp_path / "ftp", tmp_path / "ftp.log")
    try:
        if mirror_has_file:
            ftp.put("updater/manifest.json", json.dumps(MANIFEST).encode())
        config = http_config(server.url("status/404/updater"), attempts=2, mirror=True)
        config["ftp"]["ftp_server"] = ftp.address
        result = check(install, config)
        commands = ftp.commands()
    finally:
        ftp.stop()
    log = install.log()

    http_error = log.index("[ERROR] Failed to download file 'manifest.json' from HTTP storage "
                           "after (2) attempts")
    plain = "[WARNING] Encryption of user credentials for connecting to the FTP server is disabled"
    # Once when the connection is set up, once more by the mirror's own connection.
    assert log.count(plain) == 2
    assert log.rindex(plain) > http_error
    assert len(server.paths()) == 2
    retrievals = [c for c in commands if c.startswith("RETR ")]
    if mirror_has_file:
        assert result.returncode == 0, log
        assert result.stdout == b"true\n"
        assert retrievals == ["RETR updater/manifest.json"]
        assert "[INFO] File 'updater/manifest.json' was successfully downloaded from the FTP " \
               "server" in log
    else:
        assert result.returncode == 1
        assert commands.count("CONNECT") == 2  # FTP attempts counted from 1 again
        assert "Attempt (1) to download file 'updater/manifest.json' from the FTP server " \
               "failed" in log
        assert "[ERROR] Failed to download file 'updater/manifest.json' from the FTP server " \
               "after (2) attempts" in log


def publish(folder, keys, version):
    """app.exe of `version` and its signed manifest in `folder`; returns the executable's bytes."""
    from nacl.signing import SigningKey

    folder.mkdir(parents=True, exist_ok=True)
    data = pe_fixture.build_pe(version, payload=b"build " + version.encode(), extra_size=4096)
    (folder / "app.exe").write_bytes(data)
    signed = f"{version}:{len(data)}:app.exe:{hashlib.sha256(data).hexdigest()}"
    signature = SigningKey(bytes.fromhex(keys["SIGNING_KEY"])).sign(signed.encode()).signature
    manifest = {"app.exe": {"version": version, "signature": signature.hex()}}
    (folder / "manifest.json").write_text(json.dumps(manifest))
    return data


def test_after_a_manifest_from_the_mirror_the_run_stays_on_ftp(install, server, keys, tmp_path):
    ftp = FtpServer(tmp_path / "ftp", tmp_path / "ftp.log")
    try:
        data = publish(tmp_path / "ftp" / "updater", keys, "2.0.0.0")
        config = http_config(server.url("status/404/updater"), attempts=2, mirror=True)
        config["ftp"]["ftp_server"] = ftp.address
        install.write_config(config)
        install.write_target("1.0.0.0")
        result = install.run_copy("--upgrade", timeout=90)
        commands = ftp.commands()
    finally:
        ftp.stop()
    log = install.log()
    assert result.returncode == 0, log
    assert (install.app / "app.exe").read_bytes() == data
    # Only the manifest was asked of HTTP storage; the executable came over FTP directly.
    assert server.paths() == ["/status/404/updater/manifest.json"] * 2
    assert [c for c in commands if c.startswith("RETR ")] == [
        "RETR updater/manifest.json", "RETR updater/app.exe"]
    assert "Sending an HTTP request to download file 'app.exe'" not in log
