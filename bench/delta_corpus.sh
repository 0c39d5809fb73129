#!/usr/bin/env bash
# Builds the delta benchmark's corpus: this project's own updater.exe (Release, cross-built with
# MinGW-w64 against the Windows prefix) at each of the last N commits before REF that changed
# the program, oldest first, plus the newest one built again from the same sources (the no-change
# rebuild). One detached worktree and one build folder serve every commit, so each build after the
# first compiles only what the commit changed. Files already in the corpus are kept.
#
# Usage: bench/delta_corpus.sh CORPUS [N, default 12] [REF, default HEAD]
#   CORPUS/NN-<commit>.exe for each commit, CORPUS/rebuild.exe; needs scripts/setup-windows.sh.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
corpus=$(realpath -m "$1")
count=${2:-12}
ref=${3:-HEAD}
jobs=${JOBS:-6}
mkdir -p "$corpus"
src=$corpus/source
build=$corpus/build
# Commits that changed what goes into updater.exe, from the first one that cross-builds.
first_windows=$(git -C "$repo" log --diff-filter=A --format=%H -- cmake/toolchain-mingw64.cmake | tail -1)
mapfile -t commits < <(git -C "$repo" rev-list --reverse "$first_windows..$ref" -- src CMakeLists.txt \
    cmake resources | tail -n "$count")
[ -d "$src" ] || git -C "$repo" worktree add --detach "$src" "${commits[0]}" >/dev/null
build_at() {  # commit output
    git -C "$src" checkout -q --detach "$1"
    cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DKORVANE_SIGNATURE_PUBLIC_KEY="$(printf "%064d" 7)" >/dev/null
    cmake --build "$build" --target updater -j"$jobs" >"$corpus/build.log" 2>&1 ||
        { tail -20 "$corpus/build.log" >&2; exit 1; }
    cp "$build/updater.exe" "$2"
}
index=0
for commit in "${commits[@]}"; do
    index=$((index + 1))
    out=$(printf '%s/%02d-%s.exe' "$corpus" "$index" "${commit:0:7}")
    [ -f "$out" ] || { echo "building ${commit:0:7} ($index of ${#commits[@]})"; build_at "$commit" "$out"; }
done
if [ ! -f "$corpus/rebuild.exe" ]; then
    echo "building ${commits[-1]:0:7} again"
    find "$src/src" -name '*.cpp' -exec touch {} +
    build_at "${commits[-1]}" "$corpus/rebuild.exe"
fi
git -C "$repo" worktree remove --force "$src"
ls -l "$corpus"/*.exe
