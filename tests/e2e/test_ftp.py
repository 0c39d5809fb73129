"""Downloads over FTP through the check mode: the remote path forms, retries and the final
failure, refused logins and missing servers, and the credentials in plain and encrypted form."""
import json
import time

import pytest
from cryptography.fernet import Fernet

from conftest import default_config, native

MANIFEST = {"app.exe": {"version": "2.0.0.0"}}
PASSWORD = "Pw-7f3e9a!x"


def ftp_config(server, ftp_path="updater", attempts=3, timeout=0, user="user",
               password=PASSWORD, encryption=False):
    config = default_config()
    config["ftp"]["ftp_server"] = server
    config["ftp"]["userdata"] = {"encryption": encryption, "ftp_username": user,
                                 "ftp_password": password}
    config["update"]["ftp_path"] = ftp_path
    config["update"]["attempt_count"] = attempts
    config["update"]["attempt_timeout"] = timeout
    return config


def check(install, config):
    install.write_config(config)
    install.write_target("1.0.0.0")
    return install.run("--check", timeout=90)


def records(log, level):
    return [line.split(f"] [{level}] ", 1)[1] for line in log.splitlines()
            if f"] [{level}] " in line]


def retrievals(server):
    return [c for c in server.commands() if c.startswith("RETR ")]


@pytest.mark.parametrize("ftp_path, stored_at, retr", [
    ("updater", "home/updater/manifest.json", "RETR updater/manifest.json"),
    ("", "manifest.json", "RETR /manifest.json"),
])
def test_the_manifest_comes_from_the_remote_path(install, ftp_server, ftp_path, stored_at, retr):
    # The login lands in "home": "updater" is relative to it, an empty path names the root.
    server = ftp_server(password=PASSWORD, home="home")
    server.put(stored_at, json.dumps(MANIFEST).encode())
    result = check(install, ftp_config(server.address, ftp_path))
    log = install.log()
    assert result.returncode == 0, log
    assert result.stdout == b"true\n"
    assert retrievals(server) == [retr]
    commands = server.commands()
    assert commands.index("TYPE I") < commands.index(retr)
    assert commands[-2:] == ["QUIT", "DISCONNECT"]
    resources = install.dir / "_resources"
    assert f"[DEBUG] Created a temporary directory for downloading update files: '{native(resources)}'" \
        in log
    assert f"[INFO] File '{retr[5:]}' was successfully downloaded from the FTP server to " \
           f"'{native(resources)}'" in log
    assert "[WARNING] Encryption of user credentials for connecting to the FTP server is " \
           "disabled" in log


@pytest.mark.parametrize("attempts, timeout, tries", [(3, 1, 3), (1, 0, 1), (0, 0, 1), (-2, 0, 1)])
def test_a_missing_file_costs_every_attempt_then_ends_the_process(install, ftp_server, attempts,
                                                                   timeout, tries):
    server = ftp_server(password=PASSWORD)
    started = time.monotonic()
    result = check(install, ftp_config(server.address, attempts=attempts, timeout=timeout))
    elapsed = time.monotonic() - started
    log = install.log()
    assert result.returncode == 1
    assert result.stdout == b""
    # The missing file is refused at SIZE, before RETR.
    assert [c for c in server.commands() if c.startswith(("SIZE ", "RETR "))] == \
        ["SIZE updater/manifest.json"] * tries
    # Each attempt has a session of its own, ended with QUIT after the refused transfer.
    assert server.commands().count("QUIT") == tries
    assert records(log, "WARNING")[1:] == [
        f"Attempt ({n}) to download file 'updater/manifest.json' from the FTP server failed. "
        f"Retrying in ({timeout}) seconds..." for n in range(1, tries)]
    final = f"[ERROR] Failed to download file 'updater/manifest.json' from the FTP server after " \
            f"({attempts}) attempts\nTraceback"
    assert final in log.replace("\r\n", "\n"), log
    assert elapsed >= timeout * (tries - 1)
    assert not (install.dir / "_resources").exists()


@pytest.mark.parametrize("case", ["refused login", "no server"])
def test_refused_login_or_no_server_fails_every_attempt(install, ftp_server, case):
    server = ftp_server(password="another")
    address = server.address if case == "refused login" else "127.0.0.1:1"
    result = check(install, ftp_config(address, attempts=2))
    log = install.log()
    assert result.returncode == 1
    assert result.stdout == b""
    assert len(records(log, "WARNING")) == 2  # plain credentials, then attempt 1
    assert "[ERROR] Failed to download file 'updater/manifest.json' from the FTP server after " \
           "(2) attempts" in log
    commands = server.commands()
    if case == "refused login":
        assert commands.count(f"PASS {PASSWORD}") == 2
        assert "QUIT" not in commands
        assert retrievals(server) == []
    # The password shows nowhere: not in the log, not on the console.
    assert PASSWORD not in log
    assert PASSWORD.encode() not in result.stdout + result.stderr


def test_encrypted_credentials_are_decrypted_for_the_login(install, ftp_server, keys):
    user, password = "ftp user@example", "p@ss:w/rd%20"
    server = ftp_server(user=user, password=password)
    server.put("updater/manifest.json", json.dumps(MANIFEST).encode())
    fernet = Fernet(keys["CRYPTO_KEY"].encode())
    config = ftp_config(server.address, user=fernet.encrypt(user.encode()).decode(),
                        password=fernet.encrypt(password.encode()).decode(), encryption=1)
    result = check(install, config)
    log = install.log()
    assert result.returncode == 0, log
    assert result.stdout == b"true\n"
    assert f"USER {user}" in server.commands() and f"PASS {password}" in server.commands()
    assert "[DEBUG] User credentials for connecting to the FTP server were successfully " \
           "decrypted" in log
    assert "Encryption of user credentials" not in log
    assert password not in log


def test_plain_credentials_with_encryption_on_end_before_any_connection(install, ftp_server):
    server = ftp_server(password=PASSWORD)
    server.put("updater/manifest.json", json.dumps(MANIFEST).encode())
    result = check(install, ftp_config(server.address, encryption=True))
    log = install.log()
    assert result.returncode == 1
    assert result.stdout == b""
    assert "[ERROR] Server authentication failed" in log
    assert server.commands() == []
