#!/usr/bin/env bash
# The whole update of a build whose archive has many small members: nginx on a free loopback
# port serves a signed 1 MiB executable with an archive of N members of BYTES bytes each in ten
# folders; one whole update (the temporary copy with --upgrade) runs in a fresh application
# directory and the script prints its time, the downtime (log line "Process 'app.exe' has
# exited or was not running" to "Update installed") and the updater's peak resident memory.
# A measurement, not a test.
#
# Usage: bench/many_members.sh [-b BUILD] [N] [BYTES]
#   defaults: the build below the repository, 100000 members of 100 bytes. Needs what
#   bench/update_vs_curl.sh needs.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$repo/build"
while getopts "b:" option; do
    case $option in
        b) build_dir=$OPTARG ;;
        *) sed -n '9,11p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
members=${1:-100000}
bytes=${2:-100}

source "$repo/bench/lib/update_bench.sh"
bench_start "$build_dir"

echo "preparing a build with an archive of $members members of $bytes bytes in $work ..."
publish_build many 1 "members:$members:$bytes"
run_update many 1
read -r seconds peak down <"$work/many.update.1"
echo
echo "archive of $members members of $bytes bytes, nginx on loopback"
echo "whole update: $seconds s   downtime: $down s   updater peak memory: $((peak / 1024)) MiB"
