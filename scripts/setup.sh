#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need, then configures and
# builds the updater in build/ (or the folder given as the first argument, with any further
# arguments passed to CMake). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
    build-essential cmake pkg-config git
    libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libzip-dev libfmt-dev
    libgtest-dev libwxgtk3.2-dev libzstd-dev zstd
    python3 python3-pytest python3-pyftpdlib python3-cryptography python3-nacl python3-pefile
    procps zip unzip curl openssl ca-certificates time nginx-light
    xvfb x11-utils xdotool imagemagick
    clang clang-format libclang-rt-14-dev
    win32-loader mingw-w64-x86-64-dev
)

missing=()
for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

BUILD_DIR="${1:-build}"
shift || true
cmake -S . -B "$BUILD_DIR" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
