#!/usr/bin/env bash
# The whole test suite from a fresh machine: set-up, a build with warnings as errors, the format
# check, the include check (no arrow up between the layers) and the suite through ctest, then the
# suite once more in an AddressSanitizer + UndefinedBehaviorSanitizer build, then the Windows
# half: updater.exe cross-built and its unit and end-to-end tests under Wine
# (scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build -DKORVANE_WERROR=ON -DKORVANE_SANITIZE=OFF -DKORVANE_TEST_HOOKS=ON
# The deployed updaters that must keep updating from what this --mkey publishes: the one from
# before release records, and the last that reads only the record's first format.
previous=$(scripts/previous_updater.sh before-records build)
first_format=$(scripts/previous_updater.sh first-format build)
cmake -S . -B build -DKORVANE_PREVIOUS_UPDATER="$previous" \
    -DKORVANE_RECORD_UPDATER="$first_format" >/dev/null
scripts/check_format.sh
scripts/check_includes.py
(cd build && ctest --output-on-failure -j2)

scripts/setup.sh build-asan -DKORVANE_WERROR=ON -DKORVANE_SANITIZE=ON -DKORVANE_TEST_HOOKS=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j2)

scripts/test-windows.sh
