#!/usr/bin/env bash
# Builds the libFuzzer target of the PE version reader with clang (address and undefined
# behaviour sanitizers on) and runs it for the given number of seconds, 60 by default, on a seed
# corpus made by the test fixture generator. New inputs are kept in <build>/fuzz-corpus between
# runs; crashes, hangs and oversized allocations are written to <build>/fuzz-artifacts.
#
#   scripts/fuzz.sh [seconds] [build directory, default build-fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-build-fuzz}

cmake -S . -B "$build" -DKORVANE_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target pe_version_fuzz -j2

seeds="$build/fuzz-seeds"
corpus="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
rm -rf "$seeds"
/usr/bin/python3 tests/data/make_pe_fixtures.py "$seeds"
mkdir -p "$corpus" "$artifacts"

# A single allocation above 64 MiB or an input that takes more than 2 seconds is a finding.
"$build/pe_version_fuzz" -max_total_time="$seconds" -timeout=2 -rss_limit_mb=512 \
    -malloc_limit_mb=64 -max_len=8192 -dict=fuzz/pe_version.dict \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" "$seeds"
