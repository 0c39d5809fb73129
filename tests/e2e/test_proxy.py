"""Proxies for HTTP downloads: the proxy stored with --proxy (encrypted, credentials included), the
proxy environment variables with no_proxy, HTTPS through CONNECT, FTP that always goes directly,
and under Wine the user's system proxy from the registry."""
import json
import os
import struct
import subprocess

import pytest
from cryptography.fernet import Fernet

from conftest import WINE, certificate_authority, default_config, windows_only
from http_proxy import HttpProxy
from http_server import HttpServer, make_self_signed, make_signed
# The published manifest, the store and its server are those of the HTTP transport's tests.
from test_http import MANIFEST, server, store  # noqa: F401 (fixtures)
from test_http import http_config as http_storage_config


def http_config(url):
    return http_storage_config(url, attempts=1)


USER, PASSWORD = "alice", "pr0xy-s3cret"


def clean_environment(**extra):
    """The test's environment without any proxy variable, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(extra)
    return env


def check(install, config, env=None):
    install.write_config(config)
    install.write_target("1.0.0.0")
    return install.run("--check", timeout=90, env=env or clean_environment())


def assert_no_credentials(install, *outputs):
    text = install.log() + "".join(o.decode("utf-8", "replace") for o in outputs)
    assert PASSWORD not in text
    assert f"{USER}:" not in text


def test_stored_proxy_is_encrypted_and_carries_the_requests(install, server, keys):
    with HttpProxy(USER, PASSWORD) as proxy:
        install.write_config(http_config(server.url("updater")))
        install.write_target("1.0.0.0")
        saved = install.run("--proxy", proxy.url(USER, PASSWORD), env=clean_environment())
        assert saved.returncode == 0, install.log()
        assert "[INFO] Proxy address was successfully saved in the configuration" in install.log()
        stored = install.read_config()["update"]["http_update"]["proxy"]
        assert stored["encryption"] is True
        assert Fernet(keys["CRYPTO_KEY"].encode()).decrypt(
            stored["url"].encode()).decode() == proxy.url(USER, PASSWORD)

        result = install.run("--check", timeout=90, env=clean_environment())
        forwarded = proxy.forwarded()
    assert result.returncode == 0, install.log()
    assert result.stdout == b"true\n"
    assert [(r.method, r.target) for r in forwarded] == [
        ("GET", server.url("updater/manifest.json"))]
    assert forwarded[0].authorization is not None
    assert server.paths() == ["/updater/manifest.json"]
    log = install.log()
    assert "[DEBUG] Proxy address was successfully decrypted" in log
    assert "[DEBUG] HTTP requests go through the proxy set in the configuration" in log
    assert_no_credentials(install, saved.stdout, saved.stderr, result.stdout, result.stderr)


def test_plain_proxy_setting_is_used_with_a_warning_and_masked(install, server):
    with HttpProxy(USER, PASSWORD) as proxy:
        config = http_config(server.url("updater"))
        config["update"]["http_update"]["proxy"] = {"encryption": False,
                                                    "url": proxy.url(USER, PASSWORD)}
        result = check(install, config)
        forwarded = proxy.forwarded()
    assert result.returncode == 0, install.log()
    assert [r.method for r in forwarded] == ["GET"]
    assert "[WARNING] Proxy address encryption is disabled" in install.log()
    assert_no_credentials(install, result.stdout, result.stderr)


@pytest.mark.parametrize("variable", ["http_proxy", "all_proxy"])
@pytest.mark.parametrize("bypassed", [False, True])
def test_environment_proxy_and_no_proxy(install, server, variable, bypassed):
    with HttpProxy() as proxy:
        extra = {variable: proxy.url()}
        if bypassed:
            extra["no_proxy"] = "127.0.0.1"
        result = check(install, http_config(server.url("updater")), clean_environment(**extra))
        forwarded = proxy.forwarded()
    assert result.returncode == 0, install.log()
    assert result.stdout == b"true\n"
    assert [r.method for r in forwarded] == ([] if bypassed else ["GET"])
    assert server.paths() == ["/updater/manifest.json"]


def test_https_goes_through_a_tunnel(install, store, tmp_path):
    # Under Wine the prefix trusts the test authority; on Linux the certificate is not trusted, so
    # the tunnel is made and the handshake inside it fails.
    cert, key = (make_signed(tmp_path, *certificate_authority()) if WINE
                 else make_self_signed(tmp_path))
    with HttpServer(store, cert, key) as secure, HttpProxy() as proxy:
        config = http_config(secure.url("updater"))
        config["update"]["http_update"]["proxy"] = {"encryption": False, "url": proxy.url()}
        result = check(install, config)
        forwarded = proxy.forwarded()
    assert [(r.method, r.target) for r in forwarded] == [("CONNECT", f"127.0.0.1:{secure.port}")]
    if WINE:
        assert result.returncode == 0, install.log()
        assert result.stdout == b"true\n"
    else:
        assert result.returncode == 1
        assert "SSL peer certificate or SSH remote key was not OK" in install.log()


def test_ftp_stays_direct(install, ftp_server):
    server = ftp_server()
    server.put("updater/manifest.json", json.dumps(MANIFEST).encode())
    with HttpProxy() as proxy:
        config = default_config()
        config["ftp"]["ftp_server"] = server.address
        config["update"]["http_update"]["proxy"] = {"encryption": False, "url": proxy.url()}
        env = clean_environment(all_proxy=proxy.url(), ftp_proxy=proxy.url())
        result = check(install, config, env)
        forwarded = proxy.forwarded()
    assert result.returncode == 0, install.log()
    assert result.stdout == b"true\n"
    assert forwarded == []


def test_empty_proxy_address_is_refused(install):
    install.write_config(default_config())
    before = (install.dir / "updater.json").read_bytes()
    result = install.run("--proxy", "", env=clean_environment())
    assert result.returncode == 1
    assert "[WARNING] Proxy address is not specified" in install.log()
    assert (install.dir / "updater.json").read_bytes() == before


INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
CONNECTIONS = INTERNET_SETTINGS + r"\Connections"


def reg(*args):
    subprocess.run(["wine", "reg", *args, "/f"], check=True, capture_output=True)


def set_system_proxy(servers, bypass):
    """The current user's proxy in the Wine prefix's registry, as the system's settings store it:
    the values of Internet Settings and the connection settings record that WinHTTP reads (a
    version, a counter, the flags "direct" and "proxy", then the proxy list, the bypass list and
    an empty configuration script address, each after its length)."""
    reg("add", INTERNET_SETTINGS, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1")
    reg("add", INTERNET_SETTINGS, "/v", "ProxyServer", "/t", "REG_SZ", "/d", servers)
    reg("add", INTERNET_SETTINGS, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", bypass)
    record = struct.pack("<III", 0x46, 1, 3)
    for text in (servers.encode(), bypass.encode(), b""):
        record += struct.pack("<I", len(text)) + text
    record += bytes(32)
    reg("add", CONNECTIONS, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
        record.hex())


def clear_system_proxy():
    reg("add", INTERNET_SETTINGS, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0")
    reg("delete", CONNECTIONS, "/v", "DefaultConnectionSettings")


@windows_only("the system proxy is a Windows setting")
@pytest.mark.parametrize("bypass, through_proxy", [
    ("<local>;*.example.invalid", True),
    ("<local>;127.0.0.1", False),
])
def test_system_proxy_and_its_bypass_list(install, server, bypass, through_proxy):
    with HttpProxy() as proxy:
        set_system_proxy(f"http={proxy.address};https={proxy.address}", bypass)
        try:
            result = check(install, http_config(server.url("updater")))
        finally:
            clear_system_proxy()
        forwarded = proxy.forwarded()
    assert result.returncode == 0, install.log()
    assert result.stdout == b"true\n"
    assert [r.method for r in forwarded] == (["GET"] if through_proxy else [])
    if through_proxy:
        assert "[DEBUG] HTTP requests go through the proxy set for this user's system" in \
            install.log()
