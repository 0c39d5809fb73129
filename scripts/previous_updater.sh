#!/usr/bin/env bash
# Builds an earlier `updater` with the signature key of an existing build, for the rows of the
# end-to-end tests in which deployed updaters read what this --mkey publishes:
#
#   before-records   the commit before release records (KORVANE_PREVIOUS_UPDATER)
#   first-format     the commit before the release record's second format, the last updater that
#                    reads only the first (KORVANE_RECORD_UPDATER)
#
#   scripts/previous_updater.sh [before-records|first-format] [build directory, default build]
#                               [output, default build-previous-<which>]
#
# Prints the path of the updater built. Then configure the build under test with
# -DKORVANE_PREVIOUS_UPDATER=<path> or -DKORVANE_RECORD_UPDATER=<path>.
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-before-records}
build=$(realpath "${2:-build}")
out=$(realpath -m "${3:-build-previous-$which}")
case "$which" in
    before-records)
        first=$(git log --diff-filter=A --format=%H -- src/formats/release_record.cpp | tail -1) ;;
    first-format)
        first=$(git log -S'release_record_2_member' --format=%H -- src/formats/release_record.h |
            tail -1) ;;
    *) echo "unknown updater: $which" >&2; exit 2 ;;
esac
[ -n "$first" ] || { echo "no commit found for $which (a shallow clone?)" >&2; exit 1; }
key=$(sed -n 's/^SIGNATURE_PUBLIC_KEY=//p' "$build/keys/deployment.env")
if [ ! -d "$out" ]; then
    git worktree add --detach "$out" "$first^" >/dev/null 2>&1
fi
cmake -S "$out" -B "$out/build" -DKORVANE_SIGNATURE_PUBLIC_KEY="$key" >/dev/null
cmake --build "$out/build" --target updater -j"$(nproc)" >/dev/null
echo "$out/build/updater"
