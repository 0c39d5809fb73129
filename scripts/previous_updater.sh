#!/usr/bin/env bash
# Builds `updater` from the commit before release records, with the signature key of an existing
# build, for the compatibility row of tests/e2e/test_release_record.py (an older updater installs
# a manifest that carries a record). Then configure that build with
# -DKORVANE_PREVIOUS_UPDATER=<output>/build/updater.
#
#   scripts/previous_updater.sh [build directory, default build] [output, default build-previous]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
out=$(realpath -m "${2:-build-previous}")
first=$(git log --diff-filter=A --format=%H -- src/formats/release_record.cpp | tail -1)
key=$(sed -n 's/^SIGNATURE_PUBLIC_KEY=//p' "$build/keys/deployment.env")
if [ ! -d "$out" ]; then
    git worktree add --detach "$out" "$first^"
fi
cmake -S "$out" -B "$out/build" -DKORVANE_SIGNATURE_PUBLIC_KEY="$key" >/dev/null
cmake --build "$out/build" --target updater -j2
echo "$out/build/updater"
