#!/usr/bin/env bash
# A whole update of a signed build whose executable is SIZE MiB (64 by default) with
# update.max_bytes_per_second at CAP MiB/s (8 by default), from nginx on loopback: prints the
# update's wall time against SIZE / CAP and its peak resident memory, for ROUNDS rounds. The
# goal: SIZE / CAP seconds within 10 %, and a peak no higher than the uncapped update's (one
# uncapped round is run first for the comparison). A measurement, not a test.
#
# Usage: bench/speed_cap.sh [-n ROUNDS] [-b BUILD] [SIZE_MIB [CAP_MIB]]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
build_dir="$repo/build"
while getopts "n:b:" option; do
    case $option in
        n) rounds=$OPTARG ;;
        b) build_dir=$OPTARG ;;
        *) sed -n '8p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
size=${1:-64}
cap=${2:-8}

source "$repo/bench/lib/update_bench.sh"
bench_start "$build_dir"
publish_build capped "$size" parts:0

BENCH_UPDATE_SETTINGS='{}' run_update capped 0
read -r free_seconds free_peak _ <"$work/capped.update.0"
export BENCH_UPDATE_SETTINGS="{\"max_bytes_per_second\": $((cap << 20))}"
printf "%-8s %10s %10s %12s\n" round seconds goal peak_MiB
printf "%-8s %10s %10s %12.1f\n" uncapped "$free_seconds" - "$(echo "$free_peak / 1024" | bc -l)"
goal=$(echo "$size / $cap" | bc -l)
for round in $(seq "$rounds"); do
    run_update capped "$round"
    read -r seconds peak _ <"$work/capped.update.$round"
    printf "%-8s %10s %10.2f %12.1f\n" "$round" "$seconds" "$goal" "$(echo "$peak / 1024" | bc -l)"
done
