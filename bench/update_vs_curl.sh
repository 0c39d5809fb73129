#!/usr/bin/env bash
# The whole update of a large signed build against the floor that no updater can beat: one
# download of the same file to disk. nginx on a free loopback port serves a signed build
# (an executable of SIZE MiB and an archive of ZIP MiB); the script runs, alternately, N whole
# updates (the temporary copy with --upgrade, as the launcher starts it) and N times
# `curl -s -o f URL` of the same executable, then prints both medians, their ratio and the
# updater's peak resident memory. A measurement, not a test.
#
# Usage: bench/update_vs_curl.sh [N] [SIZE] [ZIP] [build directory]
#   defaults: 5 rounds, 512 MiB, 64 MiB, build below the repository. Needs nginx, curl,
#   /usr/bin/time, python3 with PyNaCl (scripts/setup.sh installs them) and about three times
#   SIZE + ZIP in free space under $TMPDIR.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
size_mib=${2:-512}
zip_mib=${3:-64}
build=$(cd "${4:-$repo/build}" && pwd)
python=/usr/bin/python3
nginx=$(command -v nginx || echo /usr/sbin/nginx)

for tool in /usr/bin/time curl "$python" "$nginx"; do
    [ -x "$(command -v "$tool")" ] || { echo "missing: $tool" >&2; exit 2; }
done
[ -x "$build/updater" ] || { echo "no updater in $build" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-bench.XXXXXX")
chmod 755 "$work"
cleanup() {
    if [ -f "$work/nginx.pid" ]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# ---- the published build --------------------------------------------------------------------
echo "preparing a ${size_mib} MiB build with a ${zip_mib} MiB archive in $work ..."
"$python" - "$repo" "$build" "$work" "$size_mib" "$zip_mib" <<'PY'
import hashlib, json, os, sys, zipfile
from pathlib import Path

repo, build, work = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
size_mib, zip_mib = int(sys.argv[4]), int(sys.argv[5])
sys.path.insert(0, str(repo / "tests" / "e2e"))
import pe_fixture
from nacl.signing import SigningKey

key = SigningKey(bytes.fromhex((build / "keys" / "signing_key.hex").read_text().strip()))
store = work / "www" / "updater"
store.mkdir(parents=True)

def signature(*fields):
    return key.sign(":".join(str(f) for f in fields).encode()).signature.hex()

digest, size = hashlib.sha256(), 0
block = os.urandom(1 << 20)
with open(store / "app.exe", "wb") as out:
    head = pe_fixture.build_pe("2.0.0.0", payload=b"bench build")
    for i in range(size_mib + 1):
        piece = head if i == 0 else i.to_bytes(8, "little") + block[8:]
        out.write(piece)
        digest.update(piece)
        size += len(piece)
manifest = {"app.exe": {"version": "2.0.0.0",
                        "signature": signature("2.0.0.0", size, "app.exe", digest.hexdigest())}}
if zip_mib:
    with zipfile.ZipFile(store / "app.zip", "w", zipfile.ZIP_STORED) as archive:
        per_file = max(1, zip_mib // 4)
        for n in range(0, zip_mib, per_file):
            archive.writestr(f"data/part{n}.bin", os.urandom(per_file << 20))
    data = (store / "app.zip").read_bytes()
    manifest["app.zip"] = {"signature": signature(len(data) // len("app.zip"), len(data),
                                                  "app.zip", hashlib.sha256(data).hexdigest())}
(store / "manifest.json").write_text(json.dumps(manifest, indent=4))

template = work / "template"
(template / "updater").mkdir(parents=True)
pe_fixture.write_pe(template / "app.exe", "1.0.0.0")
PY

# ---- nginx on a free loopback port, with its own configuration ------------------------------
port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    types { application/octet-stream exe zip; application/json json; }
    server {
        listen 127.0.0.1:$port;
        root $work/www;
    }
}
CONF
"$nginx" -c "$work/nginx/nginx.conf" -p "$work/nginx"
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$port/updater/manifest.json" && break; sleep 0.1; done
base="http://127.0.0.1:$port/updater/"

# ---- one whole update in a fresh application directory ---------------------------------------
run_update() {
    # A fresh directory each round: the previous round's delayed removal of its _temp is still
    # pending for a few seconds, and its files are no longer needed.
    local round=$1 app="$work/run$1/app"
    rm -rf "$work/run$((round - 1))"
    mkdir -p "$work/run$round"
    cp -r "$work/template" "$app"
    "$python" - "$app/updater/updater.json" "$base" <<'PY'
import json, sys
config = {
    "ftp": {"ftp_server": "127.0.0.1",
            "userdata": {"encryption": False, "ftp_username": "u", "ftp_password": "p"}},
    "update": {"ftp_path": "updater", "exe_name": "app.exe", "attempt_count": 1,
               "attempt_timeout": 0, "signature_check_disable_key": "",
               "http_update": {"enabled": True, "ftp_mirror_update": False,
                               "data_connection": {"encryption": False, "url": sys.argv[2]}}},
    "actions": {"at_startup": {"enabled": False, "file_name": "stop.sh", "timeout": 0},
                "at_completion": {"enabled": False, "file_name": "start.sh"}},
    "logs": {"level": "info", "path": "logs", "clear_days": 2},
}
open(sys.argv[1], "w").write(json.dumps(config, indent=4))
PY
    mkdir -p "$app/updater/_temp"
    cp "$build/updater" "$app/updater/updater"
    cp "$build/updater" "$app/updater/updater.json" "$app/updater/_temp/"
    sync
    (cd "$app/updater" && /usr/bin/time -f "%e %M" -o "$work/updater.$round" \
        ./_temp/updater --upgrade >/dev/null 2>&1) || { echo "update failed" >&2; exit 1; }
    cmp -s "$app/app.exe" "$work/www/updater/app.exe" || { echo "installed file differs" >&2; exit 1; }
}

run_curl() {
    local round=$1
    rm -f "$work/curl.bin"
    sync
    /usr/bin/time -f "%e %M" -o "$work/curl.$round" curl -s -o "$work/curl.bin" "${base}app.exe"
}

for round in $(seq "$rounds"); do
    echo "round $round of $rounds ..."
    run_update "$round"
    run_curl "$round"
done

"$python" - "$work" "$rounds" "$size_mib" "$zip_mib" <<'PY'
import statistics, sys
from pathlib import Path
work, rounds, size_mib, zip_mib = Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
def read(kind):
    rows = [(work / f"{kind}.{r}").read_text().split() for r in range(1, rounds + 1)]
    return [float(t) for t, _ in rows], [int(m) / 1024 for _, m in rows]
u_time, u_rss = read("updater")
c_time, _ = read("curl")
u, c = statistics.median(u_time), statistics.median(c_time)
print()
print(f"{rounds} rounds, {size_mib} MiB executable + {zip_mib} MiB archive, nginx on loopback")
print(f"whole update (median): {u:.2f} s   runs: {' '.join(f'{t:.2f}' for t in u_time)}")
print(f"curl -o (median):      {c:.2f} s   runs: {' '.join(f'{t:.2f}' for t in c_time)}")
print(f"ratio: {u / c:.2f}")
print(f"updater peak resident memory: {max(u_rss):.1f} MiB")
PY
