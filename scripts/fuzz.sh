#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined behaviour sanitizers on) and runs
# each in turn, at the lowest scheduling priority, for the given number of seconds, 60 by default:
# the PE version reader on a seed corpus made by the test fixture generator, the others on the
# seeds in fuzz/seeds/<target>/. New inputs are kept in <build>/fuzz-corpus/<target> between runs;
# crashes, hangs and oversized allocations are written to <build>/fuzz-artifacts/<target>. Each run
# ends with libFuzzer's statistics, whose stat::number_of_executed_units is the number of inputs.
#
#   scripts/fuzz.sh [seconds] [build directory, default build-fuzz] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-build-fuzz}
shift $(($# < 2 ? $# : 2))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(pe_version_fuzz base64_fuzz fernet_token_fuzz ftp_address_fuzz log_path_fuzz
        manifest_fuzz member_name_fuzz release_record_fuzz key_chain_fuzz zstd_decoder_fuzz)
fi

cmake -S . -B "$build" -DKORVANE_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]}" -j2

status=0
for target in "${targets[@]}"; do
    seeds="$build/fuzz-seeds/$target"
    corpus="$build/fuzz-corpus/$target"
    artifacts="$build/fuzz-artifacts/$target"
    rm -rf "$seeds"
    mkdir -p "$seeds" "$corpus" "$artifacts"
    options=()
    if [ "$target" = pe_version_fuzz ]; then
        /usr/bin/python3 tests/data/make_pe_fixtures.py "$seeds"
        options=(-max_len=8192 -dict=fuzz/pe_version.dict)
    else
        cp fuzz/seeds/"$target"/* "$seeds"/
        options=(-max_len=1024)
    fi
    echo "== $target: $seconds s"
    # A single allocation above 64 MiB or an input that takes more than 2 seconds is a finding.
    nice -n 19 "$build/$target" -max_total_time="$seconds" -timeout=2 -rss_limit_mb=512 \
        -malloc_limit_mb=64 "${options[@]}" -artifact_prefix="$artifacts/" -print_final_stats=1 \
        "$corpus" "$seeds" || status=1
done
exit $status
