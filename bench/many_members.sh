#!/usr/bin/env bash
# The whole update of builds whose archives have many small members, beside their floors, in one
# run: nginx on a free loopback port serves a signed 1 MiB executable with an archive of N
# members of BYTES bytes each in ten folders (data/folder0 ... data/folder9), for each N given,
# once into an installation without those folders (new folders) and once into one that holds
# the previous release's files in them (existing folders). Each update runs in a fresh
# application directory, ROUNDS times, and the best round counts. Printed for each: the whole
# update against `unzip && sync -f` of the same archive into a copy of the same installation,
# the downtime (log line "Process 'app.exe' has exited or was not running" to "Update
# installed") against the renames it cannot do without (one rename of the new folder tree and
# two folder flushes; for existing folders one rename per member and a flush of each folder),
# and the updater's peak resident memory. A measurement, not a test.
#
# Usage: bench/many_members.sh [-b BUILD] [-n ROUNDS] [-B BYTES] [N ...]
#   defaults: the build below the repository, 2 rounds, members of 100 bytes, N = 1000 10000
#   100000. Needs what bench/update_vs_curl.sh needs, and unzip.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$repo/build"
rounds=2
bytes=100
while getopts "b:n:B:" option; do
    case $option in
        b) build_dir=$OPTARG ;;
        n) rounds=$OPTARG ;;
        B) bytes=$OPTARG ;;
        *) sed -n '14,16p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 100000)
command -v unzip >/dev/null || { echo "missing: unzip" >&2; exit 2; }

source "$repo/bench/lib/update_bench.sh"
bench_start "$build_dir"

# floor NAME: "unzip_seconds rename_seconds", the best of $rounds: the archive unzipped into a
# fresh copy of the installation and flushed, then the renames the installation cannot do
# without, measured on a staged copy of the same files.
floor() {
    local name=$1 best_unzip="" best_rename=""
    for round in $(seq "$rounds"); do
        local dir="$work/$name.floor"
        rm -rf "$dir"
        cp -r "$work/$name.template" "$dir"
        sync
        local start end
        start=$(date +%s.%N)
        unzip -qo "$www/$name/updater/app.zip" -d "$dir"
        sync -f "$dir"
        end=$(date +%s.%N)
        local unzip_s
        unzip_s=$(echo "$end - $start" | bc)
        local rename_s
        rename_s=$("$python" - "$dir" "$work/$name.template" <<'PY'
import os, shutil, sys, time
dir, template = sys.argv[1], sys.argv[2]
existing = os.path.isdir(os.path.join(template, "data"))
staged = dir + ".staged"
shutil.rmtree(staged, ignore_errors=True)
os.rename(os.path.join(dir, "data"), staged)
if existing:
    shutil.copytree(os.path.join(template, "data"), os.path.join(dir, "data"))
os.sync()
def flush(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    os.close(fd)
start = time.monotonic()
if existing:
    folders = set()
    for folder in os.listdir(staged):
        for name in os.listdir(os.path.join(staged, folder)):
            os.rename(os.path.join(staged, folder, name), os.path.join(dir, "data", folder, name))
        folders.add(os.path.join(dir, "data", folder))
    for folder in folders:
        flush(folder)
else:
    os.rename(staged, os.path.join(dir, "data"))
    flush(dir)
    flush(os.path.dirname(staged))
print(f"{time.monotonic() - start:.4f}")
PY
)
        if [ -z "$best_unzip" ] || [ "$(echo "$unzip_s < $best_unzip" | bc)" = 1 ]; then best_unzip=$unzip_s; fi
        if [ -z "$best_rename" ] || [ "$(echo "$rename_s < $best_rename" | bc)" = 1 ]; then best_rename=$rename_s; fi
        rm -rf "$dir" "$dir.staged"
    done
    echo "$best_unzip $best_rename"
}

# best NAME: "seconds peak_KiB downtime" of the fastest of $rounds whole updates.
best() {
    local name=$1
    for round in $(seq "$rounds"); do run_update "$name" "$round"; done
    rm -rf "$work/$name.run$rounds"
    sort -n "$work/$name".update.* | head -1
}

rows=()
for members in "${sizes[@]}"; do
    for layout in new existing; do
        name="m$members$layout"
        echo "preparing $members members of $bytes bytes, $layout folders ..." >&2
        if [ "$layout" = existing ]; then
            publish_build "$name" 1 "members:$members:$bytes" existing
        else
            publish_build "$name" 1 "members:$members:$bytes"
        fi
        read -r seconds peak down < <(best "$name")
        read -r unzip_s rename_s < <(floor "$name")
        rows+=("$(printf "%8s %-8s  %7.2f s  %7.2f s  %5.2f   %8.3f s  %8.4f s  %5d MiB" \
            "$members" "$layout" "$seconds" "$unzip_s" "$(echo "$seconds / $unzip_s" | bc -l)" \
            "$down" "$rename_s" "$((peak / 1024))")")
        rm -rf "$work/$name.template" "$www/$name"
    done
done
echo
echo "archives of members of $bytes bytes in ten folders, nginx on loopback, best of $rounds"
echo " members  folders   update    unzip+sync  ratio   downtime    renames    peak"
for row in "${rows[@]}"; do echo "$row"; done
