#!/usr/bin/env bash
# The whole update of a large signed build against the floors that no updater can beat: one
# download of the same file to disk (`curl -o f`), and one that survives a power cut
# (`curl -o f && sync f`). nginx on a free loopback port serves a signed build (an executable of
# SIZE MiB and an archive of ZIP MiB) for each configuration; the script runs, in turns, ROUNDS
# whole updates (the temporary copy with --upgrade, as the launcher starts it, in a fresh
# application directory each round) and ROUNDS times each curl form, then prints one table: the
# medians, the ratio of the whole update to the durable floor, the downtime (from the log line
# "Process 'app.exe' has exited or was not running" to "Update installed", median) and the
# updater's peak resident memory. A measurement, not a test.
#
# Usage: bench/update_vs_curl.sh [-n ROUNDS] [-b BUILD] [SIZE:ZIP[:ROUNDS] ...]
#   defaults: 3 rounds, the build below the repository, and the configurations 512:64 and
#   2048:1024:1 (a 2 GiB executable with a 1 GiB archive, once). Give one configuration to run
#   only that one. Needs nginx, curl, /usr/bin/time, python3 with PyNaCl (scripts/setup.sh
#   installs them) and about four times SIZE + ZIP of the largest configuration in free space
#   under $TMPDIR.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
build_dir="$repo/build"
while getopts "n:b:" option; do
    case $option in
        n) rounds=$OPTARG ;;
        b) build_dir=$OPTARG ;;
        *) sed -n '12,17p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(512:64 2048:1024:1)

source "$repo/bench/lib/update_bench.sh"
bench_start "$build_dir"

run_curl() {
    local name=$1 kind=$2 round=$3 url="$server_url/$1/updater/app.exe"
    rm -f "$work/curl.bin"
    sync
    if [ "$kind" = curl ]; then
        /usr/bin/time -f "%e %M" -o "$work/$name.$kind.$round" curl -s -o "$work/curl.bin" "$url"
    else
        /usr/bin/time -f "%e %M" -o "$work/$name.$kind.$round" \
            sh -c 'curl -s -o "$1" "$2" && sync "$1"' sh "$work/curl.bin" "$url"
    fi
}

names=()
for config in "${configs[@]}"; do
    IFS=: read -r size_mib zip_mib config_rounds <<<"$config"
    config_rounds=${config_rounds:-$rounds}
    name="c${size_mib}_${zip_mib}_${config_rounds}"
    names+=("$name")
    echo "preparing a ${size_mib} MiB build with a ${zip_mib} MiB archive in $work ..."
    publish_build "$name" "$size_mib" "parts:$zip_mib"
    for round in $(seq "$config_rounds"); do
        echo "${size_mib} MiB: round $round of $config_rounds ..."
        run_update "$name" "$round"
        run_curl "$name" curl "$round"
        run_curl "$name" curl_sync "$round"
    done
    # Room for the next configuration.
    rm -rf "$www/$name" "$work/$name".run* "$work/curl.bin"
done

"$python" - "$work" "${names[@]}" <<'PY'
import math, statistics, sys
from pathlib import Path
work, names = Path(sys.argv[1]), sys.argv[2:]
columns = []
for name in names:
    size, archive, rounds = name[1:].split("_")
    rounds = int(rounds)
    def rows(kind):
        return [(work / f"{name}.{kind}.{r}").read_text().split() for r in range(1, rounds + 1)]
    update, curl, durable = rows("update"), rows("curl"), rows("curl_sync")
    u = statistics.median(float(row[0]) for row in update)
    c = statistics.median(float(row[0]) for row in curl)
    d = statistics.median(float(row[0]) for row in durable)
    downs = [float(row[2]) for row in update]
    columns.append({
        "head": f"{size} MiB + {archive} MiB, {rounds} round{'s' if rounds > 1 else ''}",
        "whole update (median)": f"{u:.2f} s",
        "curl -o f (median)": f"{c:.2f} s",
        "curl -o f && sync f (median)": f"{d:.2f} s",
        "whole update / durable floor": f"{u / d:.2f}",
        "downtime (median)": "n/a" if any(math.isnan(x) for x in downs)
                             else f"{statistics.median(downs):.3f} s",
        "updater peak memory": f"{max(int(row[1]) for row in update) / 1024:.1f} MiB",
        "update runs": " ".join(row[0] for row in update),
    })
labels = [k for k in columns[0] if k != "head"]
print()
print("nginx on loopback; a fresh application directory each round")
print("| | " + " | ".join(c["head"] for c in columns) + " |")
print("|---|" + "---|" * len(columns))
for label in labels:
    print(f"| {label} | " + " | ".join(c[label] for c in columns) + " |")
PY
