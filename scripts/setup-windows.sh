#!/usr/bin/env bash
# Prepares this Debian machine to cross-build updater.exe and to run it under Wine: installs the
# MinGW-w64 tool chain (the -posix thread model: it has std::thread), zlib for MinGW, Wine and
# Xvfb, then cross-builds the libraries Debian does not package for MinGW from Debian's own
# source packages, as static libraries, into one prefix:
#
#   OpenSSL (libcrypto; libssl for libcurl), libcurl (OpenSSL TLS), libzip, {fmt},
#   nlohmann/json, GoogleTest                                    (the base libraries)
#   libzstd                                                      (an additive step)
#
# The prefix is $KORVANE_WIN_DEPS, /opt/korvane-win by default; cmake/toolchain-mingw64.cmake
# builds the updater against it. A finished base carries a stamp with the hash of this script
# without its additive steps: run again with the same base, only the package check runs. A prefix
# left by another version of the base, or by a run that stopped half way, is emptied and built
# again. An additive step installs one more library into a finished base and carries a stamp of
# its own, the hash of its own lines: adding or changing one rebuilds only that library, in
# seconds, and never empties the prefix.
#
# Runs as root (or through sudo), non-interactively. JOBS sets the build's parallelism (2).
set -euo pipefail

PREFIX=${KORVANE_WIN_DEPS:-/opt/korvane-win}
PREFIX=${PREFIX%/}
JOBS=${JOBS:-2}
TRIPLE=x86_64-w64-mingw32
MINGW_ROOT=/usr/$TRIPLE
SCRIPT=$(readlink -f "$0")
# The base's hash leaves out the additive steps, each between its ">>> additive" and "<<<" lines.
HASH=$(sed '/^# >>> additive /,/^# <<< additive /d' "$SCRIPT" | sha256sum | cut -d' ' -f1)
# Bases stamped by this script before the additive steps were split out: the same libraries,
# built from the same lines, stamped with the hash of the whole script of that time.
EARLIER_BASE_HASHES=(5a42bf7042c8dd2a026582eb7d2c6b85846019835ea9145c384f2be32737f294)
STAMP=$PREFIX/.setup-windows.stamp
MARKER=$PREFIX/.setup-windows.building
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    mingw-w64-x86-64-dev libz-mingw-w64-dev
    wine wine64 xvfb xauth
    dpkg-dev xz-utils perl make cmake pkg-config
)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

SECONDS=0
step_start=0
step() {
    [ "$step_start" -eq 0 ] || echo "   ($((SECONDS - step_start_seconds)) s)"
    step_start=1
    step_start_seconds=$SECONDS
    echo "== $*"
}
step_done() { [ "$step_start" -eq 0 ] || echo "   ($((SECONDS - step_start_seconds)) s)"; }

# ---- Debian packages ---------------------------------------------------------------------------
apt_updated=0
missing=()
for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    step "apt: ${missing[*]}"
    $SUDO apt-get update -qq
    apt_updated=1
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- Is the base already complete? ------------------------------------------------------------
base_complete() {
    local stamp known=0 f
    stamp=$(cat "$STAMP" 2>/dev/null) || return 1
    for f in "$HASH" "${EARLIER_BASE_HASHES[@]}"; do [ "$stamp" = "$f" ] && known=1; done
    [ "$known" -eq 1 ] || return 1
    for f in lib/libcrypto.a lib/libssl.a lib/libcurl.a lib/libzip.a lib/libfmt.a lib/libgtest.a \
        include/nlohmann/json.hpp lib/cmake/CURL/CURLConfig.cmake; do
        [ -e "$PREFIX/$f" ] || return 1
    done
}
# An additive step <name> is the lines between "# >>> additive <name>" and "# <<< additive
# <name>": they add <name> to ADDITIVE_STEPS and define <name>_files (what shows it installed)
# and <name>_build (run with the base complete and the sources' helpers below defined).
ADDITIVE_STEPS=()

# >>> additive zstd
# libzstd: the static library and its CMake package (zstd::libzstd_static, as on Linux).
ADDITIVE_STEPS+=(zstd)
zstd_files() { echo lib/libzstd.a include/zstd.h lib/cmake/zstd/zstdConfig.cmake; }
zstd_build() {
    fetch_source libzstd
    cmake_dep zstd "$(srcdir libzstd)/build/cmake" -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF \
        -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF \
        -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
}
# <<< additive zstd

additive_hash() {  # step
    sed -n "/^# >>> additive $1\$/,/^# <<< additive $1\$/p" "$SCRIPT" | sha256sum | cut -d' ' -f1
}
additive_complete() {  # step
    local f
    [ "$(cat "$PREFIX/.setup-windows-$1.stamp" 2>/dev/null)" = "$(additive_hash "$1")" ] || return 1
    for f in $("$1_files"); do [ -e "$PREFIX/$f" ] || return 1; done
}
complete() {
    local step
    base_complete || return 1
    for step in "${ADDITIVE_STEPS[@]}"; do additive_complete "$step" || return 1; done
}
if complete; then
    step_done
    echo "== $PREFIX is complete ($SECONDS s)"
    exit 0
fi

# Two runs at once would build into the same prefix: the second waits, then finds it complete.
$SUDO mkdir -p "$(dirname "$PREFIX")"
exec 9>"$PREFIX.lock"
flock 9
if complete; then
    step_done
    echo "== $PREFIX was completed by another run ($SECONDS s)"
    exit 0
fi

# Without a complete base, start from an empty prefix, but never empty a folder this script did
# not fill. A complete base is left as it is: only the additive steps not yet done run.
build_base=0
if ! base_complete; then
    build_base=1
    if [ -d "$PREFIX" ] && [ -n "$(ls -A "$PREFIX")" ]; then
        if [ ! -e "$STAMP" ] && [ ! -e "$MARKER" ]; then
            echo "$PREFIX holds files this script did not install; set KORVANE_WIN_DEPS to" \
                "another folder or empty it" >&2
            exit 1
        fi
        find "$PREFIX" -mindepth 1 -delete
    fi
    mkdir -p "$PREFIX"
    : >"$MARKER"
fi

WORK=$(mktemp -d /tmp/korvane-win-deps.XXXXXX)
LOGS=$WORK/logs
mkdir -p "$LOGS" "$WORK/src" "$WORK/build"
# A failing step shows the end of its log; the work folder stays for a closer look.
run_logged() {  # log-name command...
    local log=$LOGS/$1.log
    shift
    if ! "$@" >>"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "failed: $* (log: $log)" >&2
        exit 1
    fi
}

# ---- Sources: apt-get source needs deb-src lines -----------------------------------------------
step "deb-src lines and package lists"
if ! grep -rqsE '^Types:.*deb-src|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    # Mirror the machine's own deb entries as deb-src entries.
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        grep -qE '^Types:( .*)? deb( |$)' "$f" || continue
        sed 's/^Types:.*/Types: deb-src/' "$f" |
            $SUDO tee "/etc/apt/sources.list.d/$(basename "$f" .sources)-src.sources" >/dev/null
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] && grep -q '^deb ' "$f" || continue
        sed -n 's/^deb /deb-src /p' "$f" |
            $SUDO tee "/etc/apt/sources.list.d/$(basename "$f" .list)-src.list" >/dev/null
    done
    apt_updated=0
fi
if [ "$apt_updated" -eq 0 ] || [ -z "$(apt-cache showsrc openssl 2>/dev/null)" ]; then
    $SUDO apt-get update -qq
fi

# Fetches and unpacks a source package, trying each version the indexes list, newest first: an
# index can name a version the mirror no longer (or not yet) serves.
fetch_source() {
    local pkg=$1 version
    for version in $(apt-cache showsrc "$pkg" | awk '/^Version:/{print $2}' | sort -Vru); do
        if (cd "$WORK/src" && apt-get source -qq "$pkg=$version" >>"$LOGS/sources.log" 2>&1); then
            touch "$PREFIX/SOURCES"
            sed -i "/^$pkg /d" "$PREFIX/SOURCES"
            echo "$pkg $version" >>"$PREFIX/SOURCES"
            return 0
        fi
        echo "$pkg $version could not be fetched, trying an older version"
        rm -rf "$WORK/src/${pkg}_"* "$WORK/src/$pkg-"*
    done
    echo "no source of $pkg could be fetched (log: $LOGS/sources.log)" >&2
    exit 1
}
srcdir() { find "$WORK/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | sort | tail -n 1; }

# ---- The cross settings the CMake-built libraries use ------------------------------------------
cat >"$WORK/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $TRIPLE-gcc-posix)
set(CMAKE_CXX_COMPILER $TRIPLE-g++-posix)
set(CMAKE_RC_COMPILER $TRIPLE-windres)
set(CMAKE_FIND_ROOT_PATH $MINGW_ROOT $PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
cmake_dep() {  # name source-dir cmake-arguments...
    local name=$1 src=$2
    shift 2
    run_logged "$name" cmake -S "$src" -B "$WORK/build/$name" \
        -DCMAKE_TOOLCHAIN_FILE="$WORK/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
    run_logged "$name" cmake --build "$WORK/build/$name" -j"$JOBS"
    run_logged "$name" cmake --install "$WORK/build/$name"
}

# ---- The base libraries ------------------------------------------------------------------------
build_base_libraries() {
    step "apt-get source"
    : >"$PREFIX/SOURCES"
    for pkg in openssl curl libzip fmtlib nlohmann-json3 googletest; do fetch_source "$pkg"; done

    # ---- OpenSSL -----------------------------------------------------------------------------------
    # build_libs skips the openssl program; install_dev installs headers, static libraries and .pc
    # files. The configuration, engine and module folders are compiled into the program, and OpenSSL
    # reads openssl.cnf from the first at start: named after this build machine's prefix they would
    # be C:\opt\... on Windows, which any user may create, so they name a folder only administrators
    # may write (Configure takes a C: path for relative, hence the edit of its Makefile).
    step "OpenSSL"
    (
        cd "$(srcdir openssl)"
        export CC=gcc-posix
        run_logged openssl ./Configure mingw64 --cross-compile-prefix=$TRIPLE- \
            no-shared no-module no-dso no-tests --prefix="$PREFIX" --libdir=lib
        ssldir="C:/Program Files/Common Files/SSL"
        sed -i -e "s|^OPENSSLDIR=.*|OPENSSLDIR=$ssldir|" -e "s|^ENGINESDIR=.*|ENGINESDIR=$ssldir/engines-3|" \
            -e "s|^MODULESDIR=.*|MODULESDIR=$ssldir/ossl-modules|" Makefile
        [ "$(grep -c "^[A-Z]*DIR=$ssldir" Makefile)" -eq 3 ]
        run_logged openssl make -j"$JOBS" build_libs
        run_logged openssl make install_dev
    )

    # ---- libcurl -----------------------------------------------------------------------------------
    # Its configure-free GNU make build (lib/Makefile.mk): curl's CMake build spends minutes in
    # checks before compiling. TLS by OpenSSL rather than Schannel: the program trusts the Windows
    # certificate store through CURLSSLOPT_NATIVE_CA, and OpenSSL's verification can be tested under
    # Wine (Wine's Schannel accepts any server certificate).
    step "libcurl"
    (
        src=$(srcdir curl)
        mkdir -p "$src/lib/$TRIPLE"
        disabled=""
        for protocol in LDAP LDAPS DICT GOPHER IMAP POP3 SMTP RTSP TELNET TFTP SMB MQTT FILE; do
            disabled+=" -DCURL_DISABLE_$protocol"
        done
        # Through the environment: on make's command line they would replace what Makefile.mk adds.
        run_logged curl env CROSSPREFIX=$TRIPLE- CC=gcc-posix CFG=-ssl-zlib-ipv6 \
            OPENSSL_PATH="$PREFIX" ZLIB_PATH="$MINGW_ROOT" CFLAGS=-O2 CPPFLAGS="$disabled" \
            make -C "$src/lib" -f Makefile.mk -j"$JOBS" libcurl.a
        mkdir -p "$PREFIX/lib/cmake/CURL" "$PREFIX/include/curl"
        cp "$src/lib/libcurl.a" "$PREFIX/lib/"
        cp "$src/include/curl/"*.h "$PREFIX/include/curl/"
        version=$(sed -n 's/^#define LIBCURL_VERSION "\(.*\)"/\1/p' "$src/include/curl/curlver.h")
        # Makefile.mk installs no CMake package: this one carries the static define and link line.
        cat >"$PREFIX/lib/cmake/CURL/CURLConfig.cmake" <<'EOF'
include(CMakeFindDependencyMacro)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_dependency(OpenSSL COMPONENTS SSL Crypto)
find_dependency(ZLIB)
if(NOT TARGET CURL::libcurl)
    add_library(CURL::libcurl STATIC IMPORTED)
    set_target_properties(CURL::libcurl PROPERTIES
        IMPORTED_LOCATION "${CMAKE_CURRENT_LIST_DIR}/../../libcurl.a"
        INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include"
        INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
        INTERFACE_LINK_LIBRARIES
            "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;ws2_32;crypt32;bcrypt;advapi32;winmm")
endif()
set(CURL_FOUND TRUE)
EOF
        cat >"$PREFIX/lib/cmake/CURL/CURLConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$version")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
    set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
    set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
EOF
    )

    # ---- libzip (with Debian's MinGW zlib), {fmt}, nlohmann/json, GoogleTest ------------------------
    step "libzip"
    cmake_dep libzip "$(srcdir libzip)" -DZLIB_LIBRARY="$MINGW_ROOT/lib/libz.a" \
        -DZLIB_INCLUDE_DIR="$MINGW_ROOT/include" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF \
        -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF \
        -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
        -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
    step "fmt"
    cmake_dep fmt "$(srcdir fmtlib)" -DFMT_TEST=OFF -DFMT_DOC=OFF
    step "nlohmann_json"
    cmake_dep nlohmann_json "$(srcdir nlohmann-json3)" -DJSON_BuildTests=OFF
    step "GoogleTest"
    cmake_dep googletest "$(srcdir googletest)" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
    rm -f "$MARKER"
    echo "$HASH" >"$STAMP"
}
[ "$build_base" -eq 0 ] || build_base_libraries

# ---- The additive steps ----------------------------------------------------------------------------
for additive in "${ADDITIVE_STEPS[@]}"; do
    additive_complete "$additive" && continue
    step "$additive"
    rm -f "$PREFIX/.setup-windows-$additive.stamp"
    "${additive}_build"
    additive_hash "$additive" >"$PREFIX/.setup-windows-$additive.stamp"
done

step_done
rm -rf "$WORK"
echo "== $PREFIX built in $SECONDS s from:"
cat "$PREFIX/SOURCES"
