#!/usr/bin/env bash
# A herd of installations after an outage: N (200 by default) installations, each with its own
# updater directory, start `--check` within one second against a loopback HTTP server that
# answers 503 (without Retry-After) for OUTAGE seconds (30) and then serves the manifest. With
# the template's 10 attempts of 10 s and update.retry_policy POLICY ("spread" by default; "fixed"
# for today's loop), prints the requests the server saw, the most requests in any one second
# after the first two (against a fifth of N), how many checks answered, and the longest check.
# The goals under "spread": at most 3 x N requests, no second after the first two above N / 5,
# every check over within 60 s. A measurement, not a test.
#
# Usage: bench/check_herd.sh [-b BUILD] [N [POLICY [OUTAGE]]]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$repo/build"
while getopts "b:" option; do
    case $option in
        b) build_dir=$OPTARG ;;
        *) sed -n '11p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ -x "$build_dir/updater" ] || { echo "no updater in $build_dir" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-herd.XXXXXX")
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$build_dir/updater" "$work" "${1:-200}" "${2:-spread}" "${3:-30}" \
    "$repo/tests/e2e" <<'PY'
import collections, http.server, json, os, subprocess, sys, threading, time
updater, work, count, policy, outage, e2e = sys.argv[1], sys.argv[2], int(sys.argv[3]), \
    sys.argv[4], float(sys.argv[5]), sys.argv[6]
sys.path.insert(0, e2e)
import pe_fixture

manifest = json.dumps({"app.exe": {"version": "2.0.0.0"}}).encode()
seen = []
lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        now = time.monotonic()
        with lock:
            seen.append(now)
        down = now - started < outage
        body = b"outage" if down else manifest
        self.send_response(503 if down else 200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.handle_error = lambda *args: None  # a client that hung up after its answer
server.daemon_threads = True
server.request_queue_size = 1024
threading.Thread(target=server.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{server.server_address[1]}/updater/"
target = pe_fixture.build_pe("1.0.0.0")
directories = []
for n in range(count):
    updater_dir = os.path.join(work, f"app{n}", "updater")
    os.makedirs(updater_dir)
    with open(os.path.join(work, f"app{n}", "app.exe"), "wb") as out:
        out.write(target)
    os.link(updater, os.path.join(updater_dir, "updater"))
    config = {"ftp": {"ftp_server": "127.0.0.1", "userdata": {"encryption": False,
                                                             "ftp_username": "u",
                                                             "ftp_password": "p"}},
              "update": {"ftp_path": "updater", "exe_name": "app.exe", "attempt_count": 10,
                         "attempt_timeout": 10, "signature_check_disable_key": "",
                         "retry_policy": policy,
                         "http_update": {"enabled": True, "ftp_mirror_update": False,
                                         "data_connection": {"encryption": False, "url": url}}},
              "logs": {"level": "info", "path": "logs", "clear_days": 2}}
    with open(os.path.join(updater_dir, "updater.json"), "w") as out:
        json.dump(config, out)
    directories.append(updater_dir)

started = time.monotonic()
processes = []
for directory in directories:
    processes.append((subprocess.Popen(["./updater", "--check"], cwd=directory,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL),
                      time.monotonic()))
durations, answered = [], 0
for process, began in processes:
    out, _ = process.communicate(timeout=900)
    durations.append(time.monotonic() - began)
    answered += out.strip() in (b"true", b"false")
server.shutdown()
seconds = collections.Counter(int(t - started) for t in seen)
after = {s: c for s, c in seconds.items() if s >= 2}
busiest = max(after.values()) if after else 0
print(f"policy {policy}, {count} checks, outage {outage:.0f} s")
print(f"requests seen:              {len(seen)} (goal at most {3 * count})")
print(f"busiest second after 2 s:   {busiest} (goal at most {count // 5})")
print(f"checks that answered:       {answered}")
print(f"longest check:              {max(durations):.1f} s (goal at most 60 s)")
print("requests per second:        " + " ".join(f"{s}:{seconds[s]}" for s in sorted(seconds)))
PY
