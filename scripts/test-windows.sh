#!/usr/bin/env bash
# The Windows half of the test suite, from a fresh machine: the cross tool chain and the static
# dependencies (scripts/setup-windows.sh), updater.exe and the unit tests built in build-win with
# warnings as errors, a Wine prefix with the test stand-ins and the test certificate authority,
# the unit tests under Wine (ctest), then the end-to-end suite once more through Wine against
# updater-hooks.exe: updater.exe with the test hooks (kills and pauses at named steps, shortened
# limits), built in the same tree from the few sources that read them, so that the suite runs
# the rows the Linux suite runs while updater.exe itself stays as it ships. Extra arguments go
# to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build-win

# The end-to-end suite's own packages (scripts/setup.sh installs them too).
PACKAGES=(python3 python3-pytest python3-pyftpdlib python3-cryptography python3-nacl
          python3-pefile openssl xvfb x11-utils xdotool imagemagick)
missing=()
for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

step() { echo "== $1 ($SECONDS s)"; }
SECONDS=0
step "tool chain and dependencies"
scripts/setup-windows.sh

# One prefix for the whole run, made before anything runs a Windows program (the unit tests are
# discovered at build time, under Wine). No display: nothing opens a window but the window tests,
# which bring their own X server.
export WINEPREFIX=$BUILD/wineprefix WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY WINEARCH
step "Wine prefix"
mkdir -p "$BUILD"
ca=$(cd tests/e2e && KORVANE_WINE=1 KORVANE_UPDATER=$BUILD/updater.exe \
    /usr/bin/python3 -c 'import conftest; print(conftest.certificate_authority()[0])')
# A wineserver left running for this prefix (an earlier run stopped half way) would keep
# make_prefix.sh waiting for it.
wineserver -k 2>/dev/null || true
tests/wine/make_prefix.sh "$WINEPREFIX" "$BUILD" "$ca"

# One wineserver for the build and the unit tests; the end-to-end suite starts its own. Wine's
# own service processes start with the first program and inherit its standard handles: start
# them here with none, or a test's output pipe would stay open and ctest would wait on it.
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

step "build"
cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DKORVANE_WERROR=ON -DKORVANE_TEST_HOOKS_UPDATER=ON "$@" >/dev/null
cmake --build "$BUILD" -j2

step "unit tests under Wine"
(cd "$BUILD" && ctest --output-on-failure -j2)
wineserver -k
wineserver -w

step "end-to-end suite under Wine"
cd tests/e2e
KORVANE_WINE=1 KORVANE_UPDATER=$BUILD/updater-hooks.exe KORVANE_TEST_HOOKS=ON \
    KORVANE_KEYS_DIR=$BUILD/keys KORVANE_WINEPREFIX=$WINEPREFIX KORVANE_WINEPREFIX_READY=1 \
    /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider .
step "done"
