"""The setup commands that store the HTTP address and the FTP access in updater.json as Fernet
tokens, and the decryption of those tokens when the check mode sets up its connection."""
import base64
import copy
import json
import os
import time

import pytest
from cryptography.fernet import Fernet

from conftest import default_config, linux_only, native
from ftp_server import FtpServer
from http_server import HttpServer

PASSWORD = "pä ss wörd"


@pytest.fixture
def fernet(keys):
    return Fernet(keys["CRYPTO_KEY"].encode())


def config_with_extras():
    """The test configuration with members the updater does not read and non-ASCII text."""
    config = default_config()
    config["vendor"] = {"note": "Grüße aus Köln", "list": [1, "zwei", None]}
    config["update"]["http_update"]["data_connection"]["comment"] = "внутренний сервер"
    config["ftp"]["userdata"]["remark"] = "日本"
    return config


def replace_tokens(config, fernet, paths):
    """Decrypts the token at each path of `config` in place, giving back the plain texts."""
    for path in paths:
        section = config
        for key in path[:-1]:
            section = section[key]
        token = section[path[-1]]
        assert isinstance(token, str) and token.isascii() and token.startswith("gAAAAA")
        section[path[-1]] = fernet.decrypt(token.encode()).decode("utf-8")
    return config


URL = ("update", "http_update", "data_connection", "url")
URL_SWITCH = ("update", "http_update", "data_connection", "encryption")
USER = ("ftp", "userdata", "ftp_username")
PASS = ("ftp", "userdata", "ftp_password")
FTP_SWITCH = ("ftp", "userdata", "encryption")


def at(config, path):
    for key in path:
        config = config[key]
    return config


def put(config, path, value):
    at(config, path[:-1])[path[-1]] = value


def remove(config, path):
    del at(config, path[:-1])[path[-1]]


# ---- saving -------------------------------------------------------------------------------------

def test_http_address_is_stored_as_a_fresh_token_and_the_rest_survives(install, fernet):
    original = config_with_extras()
    install.write_config(original)
    url = "http://127.0.0.1:8080/dépôt/updater/"
    tokens = []
    for _ in range(2):
        result = install.run("--http", url)
        assert result.returncode == 0, install.log()
        stored = install.read_config()
        tokens.append(at(stored, URL))
        expected = copy.deepcopy(original)
        put(expected, URL, url)
        put(expected, URL_SWITCH, True)
        # Same members in the same order, extras included; only the two values changed.
        assert json.dumps(replace_tokens(stored, fernet, [URL])) == json.dumps(expected)
    assert tokens[0] != tokens[1]

    text = (install.dir / "updater.json").read_text(encoding="utf-8")
    assert "Grüße aus Köln" in text and "внутренний сервер" in text
    log = install.log()
    config_file = install.dir / "updater.json"
    assert f"[INFO] Data written to '{native(config_file)}'" in log
    assert "[INFO] URL was successfully saved in the configuration" in log
    assert tokens[1] in log  # the dump at DEBUG shows the stored token
    assert "URL was successfully saved in the configuration" in result.stdout.decode()


def test_ftp_access_is_stored_and_the_password_never_logged(install, fernet):
    original = config_with_extras()
    install.write_config(original)
    result = install.run("--ftpserver", "ftp.intern.example", "--ftpuser", "Jürgen",
                         "--ftppass", PASSWORD)
    assert result.returncode == 0, install.log()
    stored = install.read_config()
    password_token = at(stored, PASS)
    user_token = at(stored, USER)
    expected = copy.deepcopy(original)
    put(expected, ("ftp", "ftp_server"), "ftp.intern.example")
    put(expected, USER, "Jürgen")
    put(expected, PASS, PASSWORD)
    put(expected, FTP_SWITCH, True)
    assert json.dumps(replace_tokens(stored, fernet, [USER, PASS])) == json.dumps(expected)

    log = install.log()
    assert "[DEBUG] FTP setup mode started" in log
    assert f"[INFO] Data written to '{native(install.dir / 'updater.json')}'" in log
    assert "[INFO] FTP configuration was successfully saved" in log
    assert user_token in log
    everything = log + result.stdout.decode() + result.stderr.decode()
    assert PASSWORD not in everything and password_token not in everything


@pytest.mark.parametrize("args, before, changes", [
    # The server alone: stored in plain text; credentials and their switch stay as they were.
    (["--ftpserver", "files.example"], {}, {("ftp", "ftp_server"): "files.example"}),
    # The user alone beside a plain password: the user becomes a token, the password stays plain.
    (["--ftpuser", "neu"], {}, {USER: "neu", FTP_SWITCH: True}),
    # The password alone while both are tokens: the stored user token is kept as it was.
    (["--ftppass", "second"], {USER: "first-user", PASS: "first", FTP_SWITCH: True},
     {PASS: "second"}),
    # An empty server beside a user: only the user is stored.
    (["--ftpserver", "", "--ftpuser", "neu"], {}, {USER: "neu", FTP_SWITCH: True}),
])
def test_partial_ftp_updates_keep_what_was_not_given(install, fernet, args, before, changes):
    original = default_config()
    for path, value in before.items():
        put(original, path, fernet.encrypt(value.encode()).decode() if path in (USER, PASS)
            else value)
    install.write_config(original)
    result = install.run(*args)
    assert result.returncode == 0, install.log()
    expected = copy.deepcopy(original)
    for path, value in changes.items():
        put(expected, path, value)
    # The given credentials are new tokens; every other value, stored tokens included, is as it was.
    new_tokens = [path for path in changes if path in (USER, PASS)]
    stored = replace_tokens(install.read_config(), fernet, new_tokens)
    assert json.dumps(stored) == json.dumps(expected)


def test_ftp_server_alone_needs_no_userdata_section(install):
    config = default_config()
    remove(config, ("ftp", "userdata"))
    install.write_config(config)
    assert install.run("--ftpserver", "files.example").returncode == 0, install.log()
    assert install.read_config()["ftp"] == {"ftp_server": "files.example"}


def test_empty_http_address_is_refused(install):
    install.write_config(default_config())
    before = (install.dir / "updater.json").read_bytes()
    result = install.run("--http", "")
    assert result.returncode == 1
    assert "[WARNING] Server address is not specified" in install.log()
    assert (install.dir / "updater.json").read_bytes() == before


@pytest.mark.parametrize("missing, args, message", [
    (("update", "http_update", "data_connection"), ["--http", "http://h/"],
     "Failed to save HTTP URL"),
    (("update", "http_update"), ["--http", "http://h/"], "Failed to save HTTP URL"),
    (("ftp",), ["--ftpserver", "h"], "Failed to save FTP configuration"),
    (("ftp", "userdata"), ["--ftpuser", "u"], "Failed to save FTP configuration"),
    (("ftp", "userdata"), ["--ftpserver", "h", "--ftppass", "p"],
     "Failed to save FTP configuration"),
])
def test_missing_sections_fail_without_touching_anything(install, missing, args, message):
    config = default_config()
    remove(config, missing)
    install.write_config(config)
    before = (install.dir / "updater.json").read_bytes()
    resources = install.dir / "_resources"
    resources.mkdir()
    result = install.run(*args)
    assert result.returncode == 1
    log = install.log()
    assert f"[ERROR] {message}\nTraceback" in log
    assert "Data written" not in log
    assert (install.dir / "updater.json").read_bytes() == before
    assert resources.exists()  # no clean-up


@linux_only("Windows command lines are UTF-16: a byte that is no UTF-8 never reaches the "
            "program as such")
@pytest.mark.parametrize("args", [
    [b"--http", b"http://h/\xff"],
    [b"--ftpserver", b"h", b"--ftpuser", b"u", b"--ftppass", b"p\xffq"],
])
def test_failed_encryption_leaves_the_file_unchanged(install, args):
    install.write_config(default_config())
    before = (install.dir / "updater.json").read_bytes()
    resources = install.dir / "_resources"
    resources.mkdir()
    result = install.run(*args)
    assert result.returncode == 1
    log = install.log()
    assert "[ERROR] Failed to encrypt data\nTraceback" in log
    assert "Failed to save" not in log
    assert (install.dir / "updater.json").read_bytes() == before
    assert resources.exists()


def test_setup_command_without_configuration_creates_the_defaults_first(install, fernet):
    url = "http://127.0.0.1/updater/"
    assert install.run("--http", url).returncode == 1
    assert at(install.read_config(), URL_SWITCH) is False
    assert install.run("--http", url).returncode == 0
    stored = install.read_config()
    assert fernet.decrypt(at(stored, URL).encode()).decode() == url


# ---- decryption when the check mode sets up its connection --------------------------------------

def token_at(fernet, value, timestamp):
    return fernet._encrypt_from_parts(value.encode(), timestamp, os.urandom(16)).decode()


def altered(token):
    raw = bytearray(base64.urlsafe_b64decode(token))
    raw[30] ^= 0x01
    return base64.urlsafe_b64encode(bytes(raw)).decode()


def ftp_check_config(user, password, encryption=True):
    config = default_config()
    config["update"]["attempt_count"] = 1
    userdata = config["ftp"]["userdata"]
    userdata["encryption"] = encryption
    for key, value in (("ftp_username", user), ("ftp_password", password)):
        if value is None:
            del userdata[key]
        else:
            userdata[key] = value
    return config


OTHER_KEY = Fernet(Fernet.generate_key())


@pytest.mark.parametrize("case", ["plain", "other key", "altered", "missing", "number"])
def test_check_with_undecryptable_ftp_credentials_ends_before_connecting(install, fernet, case):
    good = fernet.encrypt(b"user").decode()
    user, password = {
        "plain": ("user", "secret"),
        "other key": (good, OTHER_KEY.encrypt(b"secret").decode()),
        "altered": (altered(good), good),
        "missing": (good, None),
        "number": (good, 12345),
    }[case]
    install.write_config(ftp_check_config(user, password))
    install.write_target("1.0.0.0")
    resources = install.dir / "_resources"
    resources.mkdir()
    result = install.run("--check")
    assert result.returncode == 1
    assert result.stdout.decode() == ""
    log = install.log()
    assert "[ERROR] Server authentication failed\nTraceback" in log
    assert "successfully decrypted" not in log
    assert "download" not in log.lower()
    assert not resources.exists()  # the fatal exit cleans up


def test_check_with_undecryptable_http_address_fails(install, fernet):
    config = default_config()
    http = config["update"]["http_update"]
    http["enabled"] = True
    http["data_connection"]["encryption"] = True
    http["data_connection"]["url"] = OTHER_KEY.encrypt(b"http://127.0.0.1:9/updater/").decode()
    install.write_config(config)
    install.write_target("1.0.0.0")
    result = install.run("--check")
    assert result.returncode == 1
    assert result.stdout.decode() == ""
    assert "[ERROR] Server authentication failed\nTraceback" in install.log()


def test_check_logs_in_with_credentials_decrypted_from_python_tokens(install, fernet, tmp_path):
    # Tokens dated at the epoch and far in the future: a token never expires.
    user = token_at(fernet, "updater-user", 0)
    password = token_at(fernet, "s3cr3t-pass", int(time.time()) + 20 * 365 * 86400)
    server = FtpServer(tmp_path / "ftp", tmp_path / "ftp.log", user="updater-user",
                       password="s3cr3t-pass")
    try:
        config = ftp_check_config(user, password)
        config["ftp"]["ftp_server"] = server.address
        install.write_config(config)
        install.write_target("1.0.0.0")
        install.run("--check", timeout=60)
        commands = server.commands()
    finally:
        server.stop()
    log = install.log()
    assert ("[DEBUG] User credentials for connecting to the FTP server were successfully "
            "decrypted") in log
    assert "Server authentication failed" not in log
    assert "PASS s3cr3t-pass" in commands
    # Only a session that logged in goes on to ask for the manifest.
    assert any(c.endswith(" updater/manifest.json") for c in commands), commands
    assert "s3cr3t-pass" not in log and password not in log


def test_check_fetches_from_the_decrypted_http_address(install, fernet, tmp_path):
    (tmp_path / "www").mkdir()
    with HttpServer(tmp_path / "www") as server:
        config = default_config()
        config["update"]["attempt_count"] = 1
        http = config["update"]["http_update"]
        http["enabled"] = True
        http["data_connection"]["encryption"] = True
        http["data_connection"]["url"] = token_at(fernet, server.url("store/"), 1)
        install.write_config(config)
        install.write_target("1.0.0.0")
        install.run("--check", timeout=60)
        paths = server.paths()
    assert "Server authentication failed" not in install.log()
    assert any(p.startswith("/store/") and p.endswith("/manifest.json") for p in paths), paths
