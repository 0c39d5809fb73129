#!/usr/bin/env bash
# Updates a large target over HTTP from a loopback server with the real updater, and fetches the
# same file from the same server with curl followed by sha256sum; reports the peak resident
# memory and the time of each. A measurement, not a test.
#
# Usage: bench/http_download.sh [build directory] [size in MiB]
#   defaults: build below the repository, 1024 MiB. Needs /usr/bin/time (package `time`),
#   curl, python3 with PyNaCl, and about four times the size in free space under $TMPDIR.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
size_mib=${2:-1024}
python=/usr/bin/python3

for tool in /usr/bin/time curl sha256sum "$python"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
[ -x "$build/updater" ] || { echo "no updater in $build" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-bench.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# ---- the published build and the installation ---------------------------------------------
echo "preparing a ${size_mib} MiB build in $work ..."
"$python" - "$repo" "$build" "$work" "$size_mib" <<'EOF'
import hashlib, json, os, sys
from pathlib import Path

repo, build, work, size_mib = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3]), \
    int(sys.argv[4])
sys.path.insert(0, str(repo / "tests" / "e2e"))
import pe_fixture
from nacl.signing import SigningKey

store = work / "www" / "updater"
store.mkdir(parents=True)
digest = hashlib.sha256()
size = 0
with open(store / "app.exe", "wb") as out:
    head = pe_fixture.build_pe("2.0.0.0", payload=b"bench build")
    out.write(head)
    digest.update(head)
    size += len(head)
    block = os.urandom(1 << 20)
    for i in range(size_mib):
        # A fresh first bytes per MiB so that no two blocks are equal.
        piece = i.to_bytes(8, "little") + block[8:]
        out.write(piece)
        digest.update(piece)
        size += len(piece)
signed = f"2.0.0.0:{size}:app.exe:{digest.hexdigest()}"
signing_key = (build / "keys" / "signing_key.hex").read_text().strip()
signature = SigningKey(bytes.fromhex(signing_key)).sign(signed.encode()).signature
(store / "manifest.json").write_text(json.dumps(
    {"app.exe": {"version": "2.0.0.0", "signature": signature.hex()}}))
(work / "published.sha256").write_text(digest.hexdigest())

app = work / "app"
(app / "updater").mkdir(parents=True)
pe_fixture.write_pe(app / "app.exe", "1.0.0.0")
EOF

# ---- the server --------------------------------------------------------------------------------
"$python" "$repo/tests/e2e/http_server.py" --root "$work/www" --port-file "$work/port" \
    --lifetime 3600 &
server_pid=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.1; done
[ -f "$work/port" ] || { echo "the server did not start" >&2; exit 1; }
base="http://127.0.0.1:$(cat "$work/port")/updater/"

# ---- the updater -------------------------------------------------------------------------------
updater_dir="$work/app/updater"
cp "$build/updater" "$updater_dir/updater"
"$python" "$repo/bench/lib/write_config.py" "$updater_dir/updater.json" "$base" debug
# The temporary copy is started directly, as the launcher would, so that it is what is measured.
mkdir -p "$updater_dir/_temp"
cp "$updater_dir/updater" "$updater_dir/updater.json" "$updater_dir/_temp/"
echo "running the updater ..."
set +e
(cd "$updater_dir" && /usr/bin/time -v -o "$work/updater.time" ./_temp/updater --upgrade \
    >/dev/null 2>&1)
updater_rc=$?
set -e
installed=$(sha256sum "$work/app/app.exe" | cut -d' ' -f1)
published=$(cat "$work/published.sha256")

# ---- curl and sha256sum --------------------------------------------------------------------------
echo "running curl and sha256sum ..."
/usr/bin/time -v -o "$work/curl.time" curl -sS -o "$work/curl.bin" "${base}app.exe"
/usr/bin/time -v -o "$work/sha.time" sha256sum "$work/curl.bin" >/dev/null

# ---- report ------------------------------------------------------------------------------------
"$python" - "$work" "$updater_rc" "$installed" "$published" "$size_mib" <<'EOF'
import re, sys
from datetime import datetime
from pathlib import Path

work, rc, installed, published, size_mib = Path(sys.argv[1]), sys.argv[2], sys.argv[3], \
    sys.argv[4], int(sys.argv[5])

def measure(name):
    text = (work / name).read_text()
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    clock = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): ([\d:.]+)", text).group(1)
    seconds = 0.0
    for part in clock.split(":"):
        seconds = seconds * 60 + float(part)
    return rss / 1024, seconds

def stamp(log, text):
    for line in log.splitlines():
        if text in line:
            return datetime.strptime(line[1:24], "%Y-%m-%d %H:%M:%S,%f")
    return None

log = (work / "app" / "updater" / "logs" / "updater.log").read_text(encoding="utf-8")
start = stamp(log, "Sending an HTTP request to download file 'app.exe'")
end = stamp(log, "File 'app.exe' was successfully downloaded from HTTP storage")
download = (end - start).total_seconds() if start and end else float("nan")

u_rss, u_time = measure("updater.time")
c_rss, c_time = measure("curl.time")
s_rss, s_time = measure("sha.time")
print()
print(f"file: {size_mib} MiB over loopback HTTP")
print(f"updater: exit code {rc}, installed file {'matches' if installed == published else 'DIFFERS'}")
print(f"{'':36}{'peak RSS (MiB)':>16}{'time (s)':>12}")
print(f"{'updater, whole update run':36}{u_rss:>16.1f}{u_time:>12.2f}")
print(f"{'  of which the download of app.exe':36}{'':>16}{download:>12.2f}")
print(f"{'curl download':36}{c_rss:>16.1f}{c_time:>12.2f}")
print(f"{'sha256sum':36}{s_rss:>16.1f}{s_time:>12.2f}")
print(f"{'curl + sha256sum':36}{max(c_rss, s_rss):>16.1f}{c_time + s_time:>12.2f}")
EOF
