#!/usr/bin/env bash
# The main job: a complete local update. Builds the updater, makes a scratch application directory
# with a sample target at 1.0.0.0 and an updater directory beside it, publishes a newer build
# (2.0.0.0 with an archive) signed with `updater --mkey` on a loopback HTTP server, asks
# `updater --check`, runs `updater --upgrade`, and shows the versions, the log and the result.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
scripts/setup.sh build

PY=/usr/bin/python3
SCRATCH="$ROOT/scratch/demo"
APP="$SCRATCH/app"
UPD="$APP/updater"
PUBLISH="$SCRATCH/publisher"
WWW="$SCRATCH/www"
rm -rf "$SCRATCH"
mkdir -p "$UPD" "$PUBLISH" "$WWW/updater"

version_of() {
    "$PY" - "$1" <<'PYEOF'
import sys, pefile
info = pefile.PE(sys.argv[1]).VS_FIXEDFILEINFO[0]
print("%d.%d.%d.%d" % (info.FileVersionMS >> 16, info.FileVersionMS & 0xFFFF,
                       info.FileVersionLS >> 16, info.FileVersionLS & 0xFFFF))
PYEOF
}
make_pe() {  # path version payload
    PYTHONPATH="$ROOT/tests/e2e" "$PY" -c \
        "import pe_fixture, sys; pe_fixture.write_pe(sys.argv[1], sys.argv[2], payload=sys.argv[3].encode())" \
        "$1" "$2" "$3"
}

echo "== The installed application: app.exe 1.0.0.0"
make_pe "$APP/app.exe" 1.0.0.0 "old build"
cp build/updater "$UPD/updater"

echo "== The publisher signs app.exe 2.0.0.0 and app.zip with updater --mkey"
make_pe "$PUBLISH/app.exe" 2.0.0.0 "new build"
(cd "$PUBLISH" && mkdir -p docs && echo "Release notes of 2.0.0.0" > docs/CHANGES.txt &&
    zip -q -r app.zip docs && rm -rf docs)
cp build/updater "$PUBLISH/updater"
cat > "$PUBLISH/updater.json" <<'JSON'
{"update": {"exe_name": "app.exe"}, "logs": {"path": "logs"}}
JSON
(cd "$PUBLISH" && ./updater --mkey "@$ROOT/build/keys/signing_key.hex" >/dev/null)
cp "$PUBLISH/manifest.json" "$PUBLISH/app.exe" "$PUBLISH/app.zip" "$WWW/updater/"
cat "$WWW/updater/manifest.json"; echo

echo "== A loopback HTTP server publishes them"
PORT="$("$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
"$PY" -m http.server "$PORT" --bind 127.0.0.1 --directory "$WWW" >/dev/null 2>&1 &
SERVER=$!
trap 'kill $SERVER 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -fs "http://127.0.0.1:$PORT/updater/manifest.json" >/dev/null && break; sleep 0.1; done

echo "== The installer stores the HTTP address, encrypted"
cat > "$UPD/updater.json" <<JSON
{
    "ftp": {"ftp_server": "127.0.0.1", "userdata": {"encryption": false, "ftp_username": "", "ftp_password": ""}},
    "update": {"ftp_path": "updater", "exe_name": "app.exe", "attempt_count": 3, "attempt_timeout": 1,
               "signature_check_disable_key": "",
               "http_update": {"enabled": true, "ftp_mirror_update": false,
                               "data_connection": {"encryption": false, "url": ""}}},
    "actions": {"at_startup": {"enabled": false, "file_name": "stop.sh", "timeout": 0},
                "at_completion": {"enabled": false, "file_name": "start.sh"}},
    "logs": {"level": "debug", "path": "logs", "clear_days": 2}
}
JSON
(cd "$UPD" && ./updater --http "http://127.0.0.1:$PORT/updater" >/dev/null)
grep -A1 '"encryption": true' "$UPD/updater.json" | sed 's/^/    /'

echo "== Before: app.exe $(version_of "$APP/app.exe")"
echo "== updater --check answers: $(cd "$UPD" && ./updater --check)"

echo "== updater --upgrade --cmd '...' (the launcher starts the copy in _temp and exits)"
(cd "$UPD" && ./updater --upgrade --cmd 'echo "restarted by the updater in $PWD" > restarted.txt')
for _ in $(seq 100); do
    grep -q "Command sent to clean up the temporary directory" "$UPD/logs/updater.log" 2>/dev/null && break
    sleep 0.1
done
sleep 0.5

echo "== After: app.exe $(version_of "$APP/app.exe")"
echo "== Application directory:"
(cd "$APP" && find . -path ./updater -prune -o -type f -print | sort | sed 's/^/    /')
echo "== docs/CHANGES.txt: $(cat "$APP/docs/CHANGES.txt")"
echo "== restarted.txt: $(cat "$APP/restarted.txt" 2>/dev/null || echo '(not yet)')"
echo "== updater --check now answers: $(cd "$UPD" && ./updater --check)"
echo "== logs/updater.log:"
sed 's/^/    /' "$UPD/logs/updater.log"
if [ "$(version_of "$APP/app.exe")" = "2.0.0.0" ]; then
    echo "== Result: app.exe was updated from 1.0.0.0 to 2.0.0.0"
else
    echo "== Result: the update did not happen" >&2
    exit 1
fi
