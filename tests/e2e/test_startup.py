"""Start-up of the real updater: the defaults, unusable configurations, the command line's
refusals and the setup commands' usage text."""
import json
import re

import pytest

from conftest import EXE, default_config, log_raw, native

DEFAULTS = (
    '{\r\n    "ftp": {\r\n        "ftp_server": "ftp.example.com",\r\n'
    '        "userdata": {\r\n            "encryption": false,\r\n'
    '            "ftp_username": "username",\r\n            "ftp_password": "password"\r\n'
    '        }\r\n    },\r\n    "update": {\r\n        "ftp_path": "updater",\r\n'
    '        "exe_name": "app.exe",\r\n        "attempt_count": 10,\r\n'
    '        "attempt_timeout": 10,\r\n        "signature_check_disable_key": "",\r\n'
    '        "http_update": {\r\n            "enabled": false,\r\n'
    '            "ftp_mirror_update": false,\r\n            "data_connection": {\r\n'
    '                "encryption": false,\r\n'
    '                "url": "http://updates.example.com/updater/"\r\n            }\r\n'
    '        }\r\n    },\r\n    "actions": {\r\n        "at_startup": {\r\n'
    '            "enabled": false,\r\n            "file_name": "stop.bat",\r\n'
    '            "timeout": 15\r\n        },\r\n        "at_completion": {\r\n'
    '            "enabled": false,\r\n            "file_name": "start.bat"\r\n        }\r\n'
    '    },\r\n    "logs": {\r\n        "level": "info",\r\n        "path": "logs",\r\n'
    '        "clear_days": 2\r\n    }\r\n}')

LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] ")


def test_empty_updater_directory_gets_the_defaults(install):
    result = install.run()
    assert result.returncode == 1
    config = install.dir / "updater.json"
    assert config.read_bytes().decode("utf-8") == DEFAULTS
    log = log_raw(install).split("\r\n")
    assert LINE.match(log[0]) and log[0].endswith(
        f"[WARNING] File '{native(config)}' was not found. A new configuration file will be created; "
        "restart the application")
    assert log[1].endswith(f"[INFO] Data written to '{native(config)}'")
    # The console echoes INFO and above.
    assert "[WARNING] File '" in result.stdout.decode()
    assert not (install.dir / "_temp").exists()


@pytest.mark.parametrize("content", [b"\xef\xbb\xbf{}", b'{"update": {"exe_name": "a.exe",}}',
                                     b"not json"])
def test_invalid_json_is_kept_and_replaced_by_the_defaults(install, content):
    (install.dir / "updater.json").write_bytes(content)
    result = install.run("--upgrade")
    assert result.returncode == 1
    assert (install.dir / "updater.json").read_bytes().decode() == DEFAULTS
    kept = [p for p in install.dir.iterdir() if p.name.startswith("updater.json.invalid")]
    assert len(kept) == 1 and kept[0].read_bytes() == content
    assert f"was kept in '{native(kept[0])}'" in install.log()
    assert not (install.dir / "_temp").exists()


@pytest.mark.parametrize("content, problem", [
    (b'[1, 2]', "its top-level value is not an object"),
    (b'{"update": {"ftp_path": "x"}}', "'update.exe_name' is missing"),
    (b'{"update": {"exe_name": 7}}', "'update.exe_name' is not text"),
    (b'{"ftp": "x", "update": {"exe_name": "a.exe"}}', "section 'ftp' is not an object"),
    (b'{"update": {"exe_name": "\xff.exe"}}', "cannot be read as UTF-8 text"),
])
def test_unusable_configuration_stops_with_a_clear_error(install, content, problem):
    (install.dir / "updater.json").write_bytes(content)
    result = install.run()
    assert result.returncode == 1
    assert (install.dir / "updater.json").read_bytes() == content
    log = install.log()
    assert f"[ERROR] Configuration file '{native(install.dir / 'updater.json')}' cannot be used" in log
    assert problem in log


# The program names itself by its file name.
PROGRAM = f"updater{EXE}"
USAGE = (f"usage: {PROGRAM} [--check | --upgrade] [--json] [--cmd CMD] [--gui] [--now] "
         "[--logs-dir LOGS_DIR] [--logs-level LOGS_LEVEL] [--logs-clear LOGS_CLEAR]\n")


# One refusal by the parser and one by the combination check; every other refused line is a row
# of tests/korvane_options_test.cpp.
@pytest.mark.parametrize("args, message", [
    (["--gui"], "--cmd and --gui are allowed only with --upgrade"),
    (["--upgrade", "--logs-level", "verbose"],
     "argument --logs-level: expected one of: DEBUG, INFO, WARNING, ERROR, CRITICAL"),
])
def test_refused_command_lines(install, args, message):
    install.write_config(default_config())
    result = install.run(*args)
    assert result.returncode == 2
    assert result.stderr.decode() == USAGE + f"{PROGRAM}: error: {message}\n"
    assert result.stdout == b""
    assert install.log() == ""


@pytest.mark.parametrize("args", [["--mkey"], ["--http"], ["--ftpserver"],
                                  ["--ftpserver", "host", "--ftppass"]])
def test_setup_command_without_value_logs_the_usage(install, args):
    install.write_config(default_config())
    result = install.run(*args)
    assert result.returncode == 1
    usage = (f"[CRITICAL] Usage:\r\n{PROGRAM} --mkey <private_key> OR\r\n"
             f"{PROGRAM} --http <url> OR\r\n{PROGRAM} --ftpserver <server>\r\n"
             f"{PROGRAM} --ftpuser <user>\r\n{PROGRAM} --ftppass <password>\r\n")
    assert usage in log_raw(install)
    assert json.loads((install.dir / "updater.json").read_text()) == default_config()


def test_logging_options_resolve_level_and_folder(install, tmp_path):
    config = default_config()
    config["logs"] = {"level": "Warning", "path": "", "clear_days": "x"}
    install.write_config(config)
    # A refused line logs nothing, but the folder resolution already happened: the log file
    # sits directly in the working directory for an empty logs.path.
    install.run("--gui")
    assert (install.dir / "updater.log").exists()
    assert (install.dir / "updater.log").read_text() == ""


def test_a_log_that_cannot_be_opened_is_said_once_on_standard_error(install):
    """No log is not silent: standard error, which a parent may read, says so once, and the run
    goes on (here to its ordinary failure: no server)."""
    (install.dir / "blocker").write_text("a file, not a folder")
    config = default_config()
    config["ftp"]["ftp_server"] = "127.0.0.1:1"
    config["update"]["attempt_count"] = 1
    config["logs"]["path"] = "blocker/logs"
    install.write_config(config)
    install.write_target("1.0.0.0")
    result = install.run("--check")
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.count(b"cannot open the log file in '") == 1, result.stderr
    assert b"this run writes no log" in result.stderr
