#!/usr/bin/env bash
# The main job: builds the updater and starts it in a scratch updater directory below a scratch
# application directory, so the default updater.json and the log appear.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

SCRATCH="$(pwd)/scratch/demo"
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH/app/updater"
cp build/updater "$SCRATCH/app/updater/updater"
cd "$SCRATCH/app/updater"
echo "== first start in an empty updater directory"
set +e
./updater
echo "exit code: $?"
set -e
echo "== updater.json written with the defaults"
cat updater.json; echo
echo "== logs/updater.log"
cat logs/updater.log
