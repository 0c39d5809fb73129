#!/usr/bin/env bash
# What a delta update costs against a full one, on a corpus of consecutive releases of a Windows
# program (this project's own updater.exe at its last commits, bench/delta_corpus.sh): for each
# pair of releases the bytes of the full new executable, of its compressed copy and of the patch
# from the earlier one, as the publisher writes them (level 19, long window); then the local work
# of each way in (a full download's write and flush, decompressing, applying the patch) with its
# time, the anonymous memory it added and the peak resident memory (the mapped files included).
# Every result is compared with the new executable byte for byte. Ends with the medians, the
# no-change rebuild, and the same for one large build (all releases of the corpus end to end,
# about 100 MiB). A measurement, not a test.
#
# Usage: bench/delta.sh [-b BUILD] [-n] [CORPUS]
#   BUILD: the Linux build (default build/); CORPUS: default BUILD/../build-delta-corpus, built
#   when missing; -n leaves out the large build.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$repo/build"
large=1
while getopts "b:n" option; do
    case $option in
        b) build_dir=$OPTARG ;;
        n) large=0 ;;
        *) sed -n '12,14p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
corpus=$(realpath -m "${1:-$repo/build-delta-corpus}")
ls "$corpus"/[0-9][0-9]-*.exe >/dev/null 2>&1 || "$repo/bench/delta_corpus.sh" "$corpus"
cmake --build "$build_dir" --target zstd_files >/dev/null
tool=$(cd "$build_dir" && pwd)/zstd_files
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-delta.XXXXXX")
trap 'rm -rf "$work"' EXIT

size() { stat -c %s "$1"; }
share() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", 100 * a / b }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
apply() {  # label frame size [base] -> "seconds anon peak", checked against $new
    rm -f "$work/out"
    "$tool" apply "$2" "$work/out" "$3" ${4:+"$4"}
    cmp -s "$work/out" "$new" || { echo "$1: the result differs from the new build" >&2; exit 1; }
}

# measure NAME OLD NEW: one row of the table, its numbers kept in $work/rows.
measure() {
    local name=$1 old=$2
    new=$3
    "$tool" compress "$new" "$work/new.zst"
    "$tool" patch "$old" "$new" "$work/new.patch"
    local full zst patch
    full=$(size "$new")
    zst=$(size "$work/new.zst")
    patch=$(size "$work/new.patch")
    rm -f "$work/out"
    local result
    result=$("$tool" copy "$new" "$work/out")
    read -r copy_s copy_anon copy_peak <<<"$result"
    result=$(apply "$name" "$work/new.zst" "$full")
    read -r zst_s zst_anon zst_peak <<<"$result"
    result=$(apply "$name" "$work/new.patch" "$full" "$old")
    read -r patch_s patch_anon patch_peak <<<"$result"
    printf '%-22s %10s %10s %5s%% %9s %5s%% %5s%% | %6s %6s %6s s | %5s %5s %5s KiB anon | %7s %7s KiB peak\n' \
        "$name" "$full" "$zst" "$(share "$zst" "$full")" "$patch" "$(share "$patch" "$full")" \
        "$(share "$patch" "$zst")" "$copy_s" "$zst_s" "$patch_s" "$copy_anon" "$zst_anon" \
        "$patch_anon" "$((zst_peak))" "$((patch_peak))"
    echo "${name// /_} $full $zst $patch $copy_s $zst_s $patch_s $patch_anon" >>"$work/rows"
}

printf '%-22s %10s %10s %6s %9s %6s %6s | %6s %6s %6s   | %5s %5s %5s          | %7s %7s\n' \
    "pair" "full" "zst" "of full" "patch" "of full" "of zst" "write" "unzst" "patch" "write" \
    "unzst" "patch" "unzst" "patch"
mapfile -t releases < <(ls "$corpus"/[0-9][0-9]-*.exe | sort)
for ((i = 1; i < ${#releases[@]}; i++)); do
    old=${releases[i - 1]}
    name="$(basename "$old" .exe | cut -c4-) -> $(basename "${releases[i]}" .exe | cut -c4-)"
    measure "$name" "$old" "${releases[i]}"
done
cp "$work/rows" "$work/pairs"
if [ -f "$corpus/rebuild.exe" ]; then
    measure "no-change rebuild" "${releases[-1]}" "$corpus/rebuild.exe"
fi

echo
awk '{ print 100 * $4 / $2 }' "$work/pairs" | median | xargs printf 'median patch:           %.1f %% of the full executable\n'
awk '{ print 100 * $4 / $3 }' "$work/pairs" | median | xargs printf 'median patch:           %.1f %% of the compressed executable\n'
awk '{ print 100 * $3 / $2 }' "$work/pairs" | median | xargs printf 'median compressed copy: %.1f %% of the full executable\n'
awk '{ print 100 * $4 / $2 }' "$work/pairs" | sort -g | tail -1 | xargs printf 'largest patch:          %.1f %% of the full executable\n'
awk '{ print $7 / ($5 > 0 ? $5 : 0.001) }' "$work/pairs" | median | xargs printf 'median local work:      patch %.2f x the full write\n'
[ -f "$corpus/rebuild.exe" ] && tail -1 "$work/rows" | awk '{ printf "no-change rebuild:      a patch of %d bytes\n", $4 }'

if [ "$large" -eq 1 ]; then
    echo
    echo "one large build: the releases end to end, the first $((${#releases[@]} - 1)) against the last $((${#releases[@]} - 1))"
    cat "${releases[@]:0:${#releases[@]}-1}" >"$work/large-old"
    cat "${releases[@]:1}" >"$work/large-new"
    measure "large ($(($(size "$work/large-new") >> 20)) MiB)" "$work/large-old" "$work/large-new"
fi
