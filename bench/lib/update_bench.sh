# Shared by the update benchmarks (sourced, not run): a scratch directory, nginx on a free
# loopback port serving it, signed builds published below it, and whole updates run in a fresh
# application directory each round with their time, peak memory and downtime read back.
#
# After bench_start: $work is the scratch directory (removed at exit), $www the root nginx
# serves and $server_url its address.

python=/usr/bin/python3
bench_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# bench_start BUILD: checks the tools and the build, makes $work and starts nginx.
bench_start() {
    build=$(cd "$1" && pwd)
    nginx=$(command -v nginx || echo /usr/sbin/nginx)
    for tool in /usr/bin/time curl sync "$python" "$nginx"; do
        [ -x "$(command -v "$tool")" ] || { echo "missing: $tool" >&2; exit 2; }
    done
    [ -x "$build/updater" ] || { echo "no updater in $build" >&2; exit 2; }
    work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-bench.XXXXXX")
    chmod 755 "$work"
    trap bench_stop EXIT
    www="$work/www"
    mkdir -p "$www" "$work/nginx"
    local port
    port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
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
        root $www;
    }
}
CONF
    "$nginx" -c "$work/nginx/nginx.conf" -p "$work/nginx"
    server_url="http://127.0.0.1:$port"
    for _ in $(seq 50); do curl -s -o /dev/null "$server_url/" && break; sleep 0.1; done
}

bench_stop() {
    if [ -f "$work/nginx.pid" ]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
    rm -rf "$work"
}

# publish_build NAME SIZE_MIB ARCHIVE [existing]: a signed build below $www/NAME/updater and the
# installation it updates in $work/NAME.template. ARCHIVE is "parts:MIB" (a few large members
# of random bytes, MIB in all, none when 0) or "members:N:BYTES" (N members of BYTES each, in
# ten folders).
publish_build() {
    "$python" "$bench_lib/publish_build.py" "$build" "$www/$1/updater" "$work/$1.template" "${@:2}"
}

# run_update NAME ROUND: one whole update of the installation NAME from its build, in a fresh
# application directory; writes "seconds peak_KiB downtime_seconds" to $work/NAME.update.ROUND.
run_update() {
    local name=$1 round=$2 app="$work/$1.run$2/app"
    # The previous round's files go: its delayed removal of _temp is still pending for a while.
    rm -rf "$work/$name.run$((round - 1))"
    mkdir -p "$work/$name.run$round"
    cp -r "$work/$name.template" "$app"
    "$python" "$bench_lib/write_config.py" "$app/updater/updater.json" "$server_url/$name/updater/"
    mkdir -p "$app/updater/_temp"
    cp "$build/updater" "$app/updater/updater"
    cp "$build/updater" "$app/updater/updater.json" "$app/updater/_temp/"
    sync
    (cd "$app/updater" && /usr/bin/time -f "%e %M" -o "$work/$name.time" \
        ./_temp/updater --upgrade >/dev/null 2>&1) || { echo "update failed" >&2; exit 1; }
    cmp -s "$app/app.exe" "$www/$name/updater/app.exe" || { echo "installed file differs" >&2; exit 1; }
    echo "$(cat "$work/$name.time") $(downtime "$app/updater/logs/updater.log")" \
        >"$work/$name.update.$round"
}

# downtime LOG: seconds from the first "Process 'app.exe' has exited or was not running" to the
# next "Update installed", from the log's timestamps (milliseconds).
downtime() {
    "$python" - "$1" <<'PY'
import re, sys
from datetime import datetime
stamp = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})\] \[\w+\] (.*)$")
exited = installed = None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    match = stamp.match(line.rstrip("\n"))
    if not match:
        continue
    when = datetime.strptime(match.group(1), "%Y-%m-%d %H:%M:%S,%f")
    if exited is None and match.group(2) == "Process 'app.exe' has exited or was not running":
        exited = when
    elif exited is not None and installed is None and match.group(2) == "Update installed":
        installed = when
print(f"{(installed - exited).total_seconds():.3f}" if exited and installed else "nan")
PY
}
