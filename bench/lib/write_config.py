"""Writes the updater.json of a benchmark installation: HTTP from a base URL, no FTP mirror, one
attempt, no scripts.

Usage: write_config.py PATH BASE_URL [LOG_LEVEL]
The environment variable BENCH_UPDATE_SETTINGS, a JSON object, is merged into "update"."""
import json
import os
import sys

config = {
    "ftp": {"ftp_server": "127.0.0.1",
            "userdata": {"encryption": False, "ftp_username": "u", "ftp_password": "p"}},
    "update": {"ftp_path": "updater", "exe_name": "app.exe", "attempt_count": 1,
               "attempt_timeout": 0, "signature_check_disable_key": "",
               "http_update": {"enabled": True, "ftp_mirror_update": False,
                               "data_connection": {"encryption": False, "url": sys.argv[2]}}},
    "actions": {"at_startup": {"enabled": False, "file_name": "stop.sh", "timeout": 0},
                "at_completion": {"enabled": False, "file_name": "start.sh"}},
    "logs": {"level": sys.argv[3] if len(sys.argv) > 3 else "info", "path": "logs",
             "clear_days": 2},
}
config["update"].update(json.loads(os.environ.get("BENCH_UPDATE_SETTINGS", "{}")))
with open(sys.argv[1], "w") as out:
    out.write(json.dumps(config, indent=4))
