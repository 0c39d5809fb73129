#!/usr/bin/env bash
# How quickly `updater --check` answers: N checks against a loopback FTP server, against N
# fetches of the same manifest.json from the same server with the curl command. Prints both
# times and their ratio. Not a test: run it by hand (after scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
N="${1:-50}"
PY=/usr/bin/python3
WORK="$(mktemp -d)"
trap 'kill $SERVER 2>/dev/null || true; rm -rf "$WORK"' EXIT

mkdir -p "$WORK/app/updater" "$WORK/ftp/updater"
cp build/updater "$WORK/app/updater/"
PYTHONPATH="$ROOT/tests/e2e" "$PY" -c \
    "import pe_fixture; pe_fixture.write_pe('$WORK/app/app.exe', '1.0.0.0')"
echo '{"app.exe": {"version": "2.0.0.0", "signature": "None"}}' > "$WORK/ftp/updater/manifest.json"

"$PY" "$ROOT/tests/e2e/ftp_server.py" --root "$WORK/ftp" --log "$WORK/ftp.log" \
    --user user --password secret > "$WORK/port" &
SERVER=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
PORT="$(head -1 "$WORK/port")"
cat > "$WORK/app/updater/updater.json" <<JSON
{"ftp": {"ftp_server": "127.0.0.1:$PORT",
         "userdata": {"encryption": false, "ftp_username": "user", "ftp_password": "secret"}},
 "update": {"ftp_path": "updater", "exe_name": "app.exe", "attempt_count": 1, "attempt_timeout": 0},
 "logs": {"level": "info", "path": "logs", "clear_days": 2}}
JSON

seconds() { "$PY" -c 'import time; print(time.monotonic())'; }
start=$(seconds)
for _ in $(seq "$N"); do
    answer=$(cd "$WORK/app/updater" && ./updater --check)
    [ "$answer" = "true" ] || { echo "unexpected answer: $answer" >&2; exit 1; }
done
updater_time=$("$PY" -c "print($(seconds) - $start)")
start=$(seconds)
for _ in $(seq "$N"); do
    curl -s --user user:secret "ftp://127.0.0.1:$PORT/updater/manifest.json" -o "$WORK/m.json"
done
curl_time=$("$PY" -c "print($(seconds) - $start)")
"$PY" - "$N" "$updater_time" "$curl_time" <<'PYEOF'
import sys
n, u, c = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"{n} runs: updater --check {u / n * 1000:.1f} ms each, curl {c / n * 1000:.1f} ms each, "
      f"ratio {u / c:.2f}")
PYEOF
