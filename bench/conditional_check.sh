#!/usr/bin/env bash
# What N checks of an unchanged manifest cost the server: requests, body bytes and all bytes sent
# (headers included), read from nginx's log, for this build's `updater --check` (conditional
# requests once a manifest was verified) side by side with the updater from before the
# conditional manifest (scripts/previous_updater.sh first-format), which fetches it whole each
# time. Not a test: run it by hand after scripts/setup.sh.
#
#   bench/conditional_check.sh [N, default 1000] [build, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-1000}
BUILD=$(realpath "${2:-build}")
EARLIER=$(scripts/previous_updater.sh first-format "$BUILD")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/korvane-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
PYTHONPATH="$PWD/tests/e2e" KORVANE_UPDATER="$BUILD/updater" /usr/bin/python3 - "$N" "$BUILD" \
    "$EARLIER" "$WORK" <<'PYEOF'
import json, shutil, subprocess, sys, time
from pathlib import Path

import pe_fixture, release
from conftest import default_config
from nginx_server import Nginx

n, build, earlier, work = int(sys.argv[1]), Path(sys.argv[2]), sys.argv[3], Path(sys.argv[4])
key = (build / "keys" / "signing_key.hex").read_text().strip()
www = work / "www" / "updater"
publisher = work / "publisher"
publisher.mkdir(parents=True)
shutil.copy2(build / "updater", publisher / "updater")
(publisher / "updater.json").write_text(json.dumps(default_config()))
(publisher / "app.exe").write_bytes(pe_fixture.build_pe("2.0.0.0", payload=b"x" * 4096))
(publisher / "app.zip").write_bytes(release.zip_bytes({"readme.txt": b"readme"}))
subprocess.run([str(publisher / "updater"), "--mkey", key, "--out", str(www)], cwd=publisher,
               check=True, capture_output=True)
origin = Nginx(work / "nginx", root=www.parent).start()
try:
    rows = []
    for label, binary in (("this build", build / "updater"), ("before it", Path(earlier))):
        app = work / label.replace(" ", "-")
        (app / "updater").mkdir(parents=True)
        shutil.copy2(binary, app / "updater" / "updater")
        pe_fixture.write_pe(app / "app.exe", "1.0.0.0")
        config = default_config()
        config["logs"]["level"] = "info"
        http = config["update"]["http_update"]
        http["enabled"] = True
        http["data_connection"]["url"] = origin.url("updater")
        (app / "updater" / "updater.json").write_text(json.dumps(config))
        before = len(origin.requests())
        start = time.monotonic()
        for _ in range(n):
            answer = subprocess.run(["./updater", "--check"], cwd=app / "updater",
                                    capture_output=True)
            assert answer.stdout == b"true\n", answer
        seconds = time.monotonic() - start
        requests = origin.requests()[before:]
        rows.append((label, len(requests), sum(r["bytes"] for r in requests),
                     sum(r["sent"] for r in requests),
                     sum(1 for r in requests if r["status"] == 304), seconds / n * 1000))
finally:
    origin.stop()
manifest = (www / "manifest.json").stat().st_size
print(f"{n} checks of an unchanged manifest of {manifest} bytes, nginx on loopback")
print(f"| updater | requests | 304 answers | body bytes | bytes sent | ms per check |")
print(f"|---|---|---|---|---|---|")
for label, count, body, sent, not_modified, ms in rows:
    print(f"| {label} | {count} | {not_modified} | {body} | {sent} | {ms:.1f} |")
PYEOF
