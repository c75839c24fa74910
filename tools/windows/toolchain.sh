#!/bin/bash
# Builds what the Windows program links, cross-compiled on Linux with
# mingw-w64 from Debian's own source packages (with Debian's patches, its
# security fixes among them):
#   zlib (static), SQLite (static, from the amalgamation), nghttp2 (static),
#   libcurl (DLL, TLS through Windows' own Schannel and certificate store),
#   Qt 5.15: Core, Gui, Network, Test, Qml, Quick, Quick Controls 2 with the
#   Material style only, and the host tools (moc, rcc, qmlcachegen).
# Everything goes into one prefix outside the clone, named after a hash of
# this script: a second run finds it and does nothing, and a change to the
# script builds a new one beside the old (which is then removed).
#
#   tools/windows/toolchain.sh            build if missing; print the prefix
#   tools/windows/toolchain.sh --prefix   print the prefix, build nothing
#   tools/windows/toolchain.sh --check    exit 0 if the prefix is complete
#
# MERLOX_WIN64_CACHE chooses where prefixes live (/var/cache/merlox-win64 by
# default). The build's log goes to standard error; the time of each step to
# <prefix>/build-times.txt.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${MERLOX_WIN64_CACHE:-/var/cache/merlox-win64}
key=$(sha256sum "$here/toolchain.sh" | cut -c1-12)
prefix=$cache/$key
triple=x86_64-w64-mingw32

case "${1:-}" in
--prefix) echo "$prefix"; exit 0 ;;
--check) [ -f "$prefix/.complete" ]; exit ;;
esac

if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

"$here/install-deps.sh" >&2

mkdir -p "$cache"
# One build at a time: a run started early in the background and a later one
# (CI's) must not build the same prefix twice over; the second waits.
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

jobs=${JOBS:-$(nproc)}
work=$cache/work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
times=$prefix/build-times.txt
: > "$times"

log() { echo "== toolchain: $*" >&2; }
step_start=0
begin() {
    step=$1
    step_start=$(date +%s)
    log "$step"
}
end() {
    local took=$(( $(date +%s) - step_start ))
    printf '%-20s %4d s\n' "$step" "$took" >> "$times"
    log "$step done in ${took} s"
}

# apt-get source takes the newest version it knows; where the archive no
# longer serves that one (a snapshot's security pool), an older one of the
# same release is taken instead.
fetch() {
    local pkg=$1
    mkdir -p "$work/src/$pkg"
    cd "$work/src/$pkg"
    if ! apt-get source -q --download-only "$pkg" >&2 2>&1; then
        rm -f ./*
        local v
        for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -rV | uniq); do
            apt-get source -q --download-only "$pkg=$v" >&2 2>&1 && break
            rm -f ./*
        done
    fi
    local dsc
    dsc=$(ls ./*.dsc | head -1)
    dpkg-source --no-check -x "$dsc" tree >&2
    cd tree
}

total_start=$(date +%s)

# zlib: the store's payloads carry its CRC-32.
begin zlib
fetch zlib
# Debian's tarball has no win32 makefile: the library's own sources, compiled
# one by one.
for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback \
    inffast inflate inftrees trees uncompr zutil; do
    $triple-gcc -O2 -c $c.c -o $c.o
done
$triple-ar rcs libz.a ./*.o
install -d "$prefix/include" "$prefix/lib"
install -m 644 zlib.h zconf.h "$prefix/include/"
install -m 644 libz.a "$prefix/lib/"
end

# SQLite: the amalgamation is made on the host (it needs tclsh), then
# compiled for Windows with SQLite's own defaults.
begin sqlite
fetch sqlite3
mkdir host && (cd host && ../configure --disable-tcl >&2 && make sqlite3.c >&2)
$triple-gcc -O2 -DSQLITE_THREADSAFE=1 -c host/sqlite3.c -o sqlite3.o
$triple-ar rcs libsqlite3.a sqlite3.o
install -m 644 host/sqlite3.h "$prefix/include/"
install -m 644 libsqlite3.a "$prefix/lib/"
end

cat > "$work/cross.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $triple-gcc)
set(CMAKE_CXX_COMPILER $triple-g++)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_FIND_ROOT_PATH $prefix /usr/$triple)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

# nghttp2: HTTP/2 for libcurl, the library alone.
begin nghttp2
fetch nghttp2
cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE="$work/cross.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_EXAMPLES=OFF -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF \
    -DENABLE_PYTHON_BINDINGS=OFF -DWITH_JEMALLOC=OFF >&2
cmake --build build -j"$jobs" >&2
cmake --install build >&2
end

# libcurl: HTTP and HTTPS only, TLS through Schannel with the system's
# certificate store.
begin curl
fetch curl
autoreconf -fi >&2
PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" \
CPPFLAGS="-I$prefix/include -DNGHTTP2_STATICLIB" LDFLAGS="-L$prefix/lib" \
./configure --host=$triple --prefix="$prefix" \
    --enable-shared --disable-static --with-schannel \
    --with-zlib="$prefix" --with-nghttp2="$prefix" \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
    --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-manual \
    --without-libpsl --without-brotli --without-zstd --without-libidn2 \
    --without-librtmp --without-libssh2 >&2
make -j"$jobs" -C lib >&2
make -C lib install >&2
make -C include install >&2
make install-pkgconfigDATA >&2 || true
end

# Qt. The Debian tarballs lack src/3rdparty/{sqlite,wintab,iaccessible2}: Qt's
# SQL module is left out (the store uses SQLite's C API), tablet events too.
# No OpenGL: the window is drawn by Qt Quick's software renderer, which needs
# no driver. -qt-freetype gives the offscreen platform the tests run on.
begin qtbase
fetch qtbase-opensource-src
./configure -prefix "$prefix/qt" -opensource -confirm-license \
    -platform linux-g++ -xplatform win32-g++ -device-option CROSS_COMPILE=$triple- \
    -release -shared -nomake examples -nomake tests \
    -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz \
    -no-opengl -no-widgets -no-dbus -no-icu -no-openssl -no-sql-sqlite \
    -no-feature-sql -no-feature-tabletevent -no-feature-direct2d >&2
make -j"$jobs" >&2
make install >&2
end

qmake=$prefix/qt/bin/qmake

# Qt Qml and Qt Quick, without the debugger and profiler services, particles
# or Direct3D 12 (which wants fxc.exe); of the tools, only the host's
# qmlcachegen, which compiles the program's documents ahead of time.
begin qtdeclarative
fetch qtdeclarative-opensource-src
"$qmake" -- -no-qml-debug -no-feature-qml-profiler -no-feature-qml-preview \
    -no-feature-d3d12 -no-feature-quick-particles -no-feature-quick-designer >&2
make -j"$jobs" sub-src >&2
make sub-src-install_subtargets >&2
make sub-tools-qmake_all >&2
make -C tools/qmlcachegen -j"$jobs" >&2
make -C tools/qmlcachegen install >&2
end

# Quick Controls 2 with the Material style alone.
begin qtquickcontrols2
fetch qtquickcontrols2-opensource-src
"$qmake" -- -no-feature-quickcontrols2-fusion -no-feature-quickcontrols2-imagine \
    -no-feature-quickcontrols2-universal >&2
make -j"$jobs" sub-src >&2
make sub-src-install_subtargets >&2
end

cat > "$prefix/toolchain.cmake" <<EOF
# Cross-compiles for 64-bit Windows with mingw-w64 against the libraries of
# $prefix (made by tools/windows/toolchain.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $triple-gcc)
set(CMAKE_CXX_COMPILER $triple-g++)
set(CMAKE_RC_COMPILER $triple-windres)
set(MERLOX_WIN64_PREFIX $prefix)
set(CMAKE_FIND_ROOT_PATH $prefix $prefix/qt /usr/$triple)
set(CMAKE_PREFIX_PATH $prefix/qt $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
EOF

printf '%-20s %4d s\n' total $(( $(date +%s) - total_start )) >> "$times"
du -sh "$prefix" | sed 's/^/installed /' >> "$times"
touch "$prefix/.complete"
rm -rf "$work"
# Prefixes of earlier versions of this script are no longer used.
for old in "$cache"/*/; do
    [ "${old%/}" = "$prefix" ] || rm -rf "${old%/}"
done
cat "$times" >&2
echo "$prefix"
