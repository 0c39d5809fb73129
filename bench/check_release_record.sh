#!/usr/bin/env bash
# What a release record costs `updater --check`: two installations against one loopback HTTP
# server, one whose manifest has no record, one whose manifest has a record and a two-step key
# rotation; N checks of each, taken in turns, and the medians and their difference. The record's
# first check also writes trust_state.json; the later ones only read it. Not a test: run it by
# hand (after scripts/setup.sh), with build/ configured without KORVANE_SIGNATURE_PUBLIC_KEY so
# that build/keys/signing_key.hex exists.
#
#   bench/check_release_record.sh [N, default 200] [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
N="${1:-200}"
BUILD="${2:-build}"
exec /usr/bin/python3 - "$N" "$BUILD" <<'PYEOF'
import json, os, shutil, statistics, subprocess, sys, tempfile, time
from pathlib import Path

sys.path.insert(0, "tests/e2e")
import release
from http_server import HttpServer
from records import Key, attach, key_step

n, build = int(sys.argv[1]), Path(sys.argv[2]).resolve()
signing = Key((build / "keys" / "signing_key.hex").read_text().strip())
work = Path(tempfile.mkdtemp())
try:
    apps = {}
    with HttpServer(work / "www") as server:
        for name in ("plain", "record"):
            root = work / "www" / name
            release.publish(root, {"SIGNING_KEY": signing.hex}, archive={"a.txt": b"a"})
            if name == "record":
                b, c = Key(), Key()
                attach(root / "updater", [c], 10, chain=[key_step(1, [b], 1, [signing]),
                                                         key_step(2, [c], 1, [b])])
            app = work / name / "updater"
            app.mkdir(parents=True)
            shutil.copy2(build / "updater", app / "updater")
            release.pe_fixture.write_pe(work / name / "app.exe", "1.0.0.0")
            (app / "updater.json").write_text(json.dumps({
                "update": {"exe_name": "app.exe", "attempt_count": 1, "attempt_timeout": 0,
                           "http_update": {"enabled": True, "data_connection": {
                               "encryption": False, "url": server.url(f"{name}/updater")}}},
                "logs": {"level": "info", "path": "logs", "clear_days": 2}}))
            apps[name] = app

        def check(app):
            """Wall time and processor time (user + system) of one check."""
            start = time.perf_counter()
            process = subprocess.Popen([str(app / "updater"), "--check"], cwd=app,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            out = process.stdout.read()
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            elapsed = time.perf_counter() - start
            assert out == b"true\n", (app, out, (app / "logs" / "updater.log").read_text())
            return elapsed, usage.ru_utime + usage.ru_stime

        first = check(apps["record"])[0]
        times = {"plain": [], "record": []}
        for _ in range(n):
            for name in ("plain", "record"):
                times[name].append(check(apps[name]))
    wall = {k: statistics.median(t[0] for t in v) * 1000 for k, v in times.items()}
    cpu = {k: statistics.median(t[1] for t in v) * 1000 for k, v in times.items()}
    print(f"{n} checks each (medians), without a record / with a record and a two-step key "
          f"rotation: wall {wall['plain']:.2f} / {wall['record']:.2f} ms "
          f"({wall['record'] - wall['plain']:+.2f} ms), processor time {cpu['plain']:.2f} / "
          f"{cpu['record']:.2f} ms ({cpu['record'] - cpu['plain']:+.2f} ms); the record's first "
          f"check, which writes trust_state.json: {first * 1000:.2f} ms")
finally:
    shutil.rmtree(work, ignore_errors=True)
PYEOF
