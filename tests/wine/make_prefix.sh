#!/usr/bin/env bash
# Makes the Wine prefix that the tests run updater.exe in:
#
#   tests/wine/make_prefix.sh PREFIXDIR BUILD_DIR [CA.pem]
#
# - a 64-bit WINEPREFIX in PREFIXDIR, made once (an existing one is kept);
# - stand-ins for tasklist.exe (Wine's prints nothing) and timeout.exe (Wine has none), built
#   from the sources beside this script into BUILD_DIR/wine-tools and copied into the prefix's
#   system32 (with the DLL override that makes Wine run them, not its built-in tasklist), where
#   the updater finds them by name as it finds the real tools on Windows;
# - with CA.pem, its certificates added to the prefix's local machine ROOT store, so that the
#   test certificate authority is trusted the Windows way;
# - the test helpers hold_file.exe (holds a file open like a virus scanner), rewrite_file.exe
#   (rewrites a file in place with its time put back) and record_start.exe (records the command
#   line and folder it was started with), built beside the stand-ins and used from there by the
#   tests.
#
# The stand-ins are test fixtures: they are never shipped. Needs the packages that
# scripts/setup-windows.sh installs. Leaves no Wine process running: it waits for the prefix's
# wineserver to end, so run it before starting a persistent one (wineserver -p) for the tests.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 PREFIXDIR BUILD_DIR [CA.pem]" >&2
    exit 2
fi
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1" "$2"
PREFIXDIR=$(cd "$1" && pwd)
TOOLS=$(cd "$2" && pwd)/wine-tools
CA=${3:+$(readlink -f "$3")}
CXX=${KORVANE_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}

export WINEPREFIX=$PREFIXDIR WINEDEBUG=-all
unset DISPLAY WINEARCH

# ---- the tools, built when their source is newer ------------------------------------------------
mkdir -p "$TOOLS"
for tool in tasklist_standin timeout_standin certimport hold_file rewrite_file record_start; do
    source=$HERE/$tool.cpp
    exe=$TOOLS/$tool.exe
    [ "$exe" -nt "$source" ] && continue
    libraries=()
    [ "$tool" = certimport ] && libraries=(-lcrypt32)
    [ "$tool" = record_start ] && libraries=(-lshell32)
    "$CXX" -std=c++20 -O2 -Wall -Wextra -municode -static -s -o "$exe.tmp" "$source" \
        "${libraries[@]}"
    mv "$exe.tmp" "$exe"
done

# ---- the prefix ---------------------------------------------------------------------------------
if [ ! -f "$PREFIXDIR/system.reg" ]; then
    # No display and no Mono or Gecko: nothing asks a question while the prefix is made.
    WINEDLLOVERRIDES="mscoree=;mshtml=" wine wineboot -i >/dev/null 2>&1
fi
system32=$PREFIXDIR/drive_c/windows/system32
[ -d "$system32" ] || { echo "$PREFIXDIR is no 64-bit Wine prefix: $system32 is missing" >&2; exit 1; }
cp "$TOOLS/tasklist_standin.exe" "$system32/tasklist.exe"
cp "$TOOLS/timeout_standin.exe" "$system32/timeout.exe"
# Wine runs its own built-in program for a name it knows (it has a tasklist) unless told to take
# the file in system32.
for tool in tasklist.exe timeout.exe; do
    wine reg add 'HKCU\Software\Wine\DllOverrides' /v "$tool" /t REG_SZ /d native /f >/dev/null
done

if [ -n "$CA" ]; then
    wine "$TOOLS/certimport.exe" "$(winepath -w "$CA" 2>/dev/null)" >/dev/null
fi

# The registry reaches the prefix's files when the server ends.
wineserver -w
