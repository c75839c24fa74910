#!/bin/bash
# Builds what the Windows program links, cross-compiled on Linux with
# mingw-w64 from Debian's own source packages (with Debian's patches, its
# security fixes among them):
#   zlib (static), SQLite (static, from the amalgamation), nghttp2 (static),
#   RapidJSON (headers),
#   libcurl (DLL, TLS through Windows' own Schannel and certificate store),
#   Qt 5.15: Core, Gui, Network, Test, Qml, Quick, Quick Controls 2 with the
#   Material style only, and the host tools (moc, rcc, qmlcachegen).
#
#   tools/windows/toolchain.sh            build what is missing; print the prefix
#   tools/windows/toolchain.sh --prefix   print the prefix, build nothing
#   tools/windows/toolchain.sh --check    exit 0 if the prefix is complete
#
# Everything goes into one prefix outside the clone (MERLOX_WIN64_CACHE,
# /var/cache/merlox-win64 by default). Each step below is keyed by a hash of
# its own text and of every step before it: a second run finds every key and
# does nothing; a change to a step builds that step and the ones after it
# again. The prefix keeps its path, which Qt's build writes into its tools.
# The build's log goes to standard error; the time of each step to
# <prefix>/build-times.txt.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${MERLOX_WIN64_CACHE:-/var/cache/merlox-win64}
prefix=$cache/win64
triple=x86_64-w64-mingw32
jobs=${JOBS:-$(nproc)}

log() { echo "== toolchain: $*" >&2; }

# apt-get source takes the newest version it knows; where the archive no
# longer serves that one (a snapshot's security pool), an older one of the
# same release is taken instead. Leaves the unpacked, patched tree in ./tree.
fetch() {
    local pkg=$1 v dsc
    if ! apt-get source -q --download-only "$pkg" >&2 2>&1; then
        rm -f ./*
        for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -rV | uniq); do
            apt-get source -q --download-only "$pkg=$v" >&2 2>&1 && break
            rm -f ./*
        done
    fi
    dsc=$(ls ./*.dsc | head -1)
    dpkg-source --no-check -x "$dsc" tree >&2
    cd tree
}

cross_cmake_file() {
    cat > "$1" <<EOT
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $triple-gcc)
set(CMAKE_CXX_COMPILER $triple-g++)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_FIND_ROOT_PATH $prefix $prefix/qt /usr/$triple)
set(CMAKE_PREFIX_PATH $prefix/qt $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOT
}

# zlib: the store's payloads carry its CRC-32. Debian's tarball has no win32
# makefile: the library's own sources, compiled one by one.
step_zlib() {
    fetch zlib
    local c
    for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback \
        inffast inflate inftrees trees uncompr zutil; do
        $triple-gcc -O2 -c $c.c -o $c.o
    done
    $triple-ar rcs libz.a ./*.o
    install -d "$prefix/include" "$prefix/lib" "$prefix/bin"
    install -m 644 zlib.h zconf.h "$prefix/include/"
    install -m 644 libz.a "$prefix/lib/"
}

# SQLite: the amalgamation is made on the host (it needs tclsh), then
# compiled for Windows with SQLite's own defaults.
step_sqlite() {
    fetch sqlite3
    mkdir host
    (cd host && ../configure --disable-tcl >&2 && make sqlite3.c >&2)
    $triple-gcc -O2 -DSQLITE_THREADSAFE=1 -c host/sqlite3.c -o sqlite3.o
    $triple-ar rcs libsqlite3.a sqlite3.o
    install -m 644 host/sqlite3.h "$prefix/include/"
    install -m 644 libsqlite3.a "$prefix/lib/"
}

# nghttp2: HTTP/2 for libcurl, the library alone.
step_nghttp2() {
    fetch nghttp2
    cross_cmake_file cross.cmake
    cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE="$PWD/cross.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
        -DENABLE_DOC=OFF -DENABLE_EXAMPLES=OFF -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF \
        -DENABLE_PYTHON_BINDINGS=OFF -DWITH_JEMALLOC=OFF >&2
    cmake --build build -j"$jobs" >&2
    cmake --install build >&2
}

# libcurl: HTTP and HTTPS only, TLS through Schannel with the system's
# certificate store. Debian's last two patches rename the library for its
# GnuTLS and NSS packages; they are taken back out.
step_curl() {
    fetch curl
    patch -R -p1 < debian/patches/99_nss.patch >&2
    patch -R -p1 < debian/patches/90_gnutls.patch >&2
    autoreconf -fi >&2
    # libtool would link only import libraries into a DLL and fall back to a
    # static libcurl; zlib and nghttp2 are static archives, linked in whole.
    PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" lt_cv_deplibs_check_method=pass_all \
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
    test -f "$prefix/bin/libcurl-4.dll"
}

# Qt. The Debian tarballs lack src/3rdparty/{sqlite,wintab,iaccessible2}: Qt's
# SQL module is left out (the store uses SQLite's C API), tablet events too.
# No OpenGL: the window is drawn by Qt Quick's software renderer, which needs
# no driver. -qt-freetype gives the offscreen platform the tests run on.
step_qtbase() {
    rm -rf "$prefix/qt"
    fetch qtbase-opensource-src
    ./configure -prefix "$prefix/qt" -opensource -confirm-license \
        -platform linux-g++ -xplatform win32-g++ -device-option CROSS_COMPILE=$triple- \
        -release -shared -nomake examples -nomake tests \
        -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz \
        -no-opengl -no-widgets -no-dbus -no-icu -no-openssl -no-sql-sqlite \
        -no-feature-sql -no-feature-tabletevent -no-feature-direct2d >&2
    make -j"$jobs" >&2
    make install >&2
}

# Qt Qml and Qt Quick, without the debugger and profiler services, particles
# or Direct3D 12 (which wants fxc.exe); of the tools, only the host's
# qmlcachegen, which compiles the program's documents ahead of time.
step_qtdeclarative() {
    fetch qtdeclarative-opensource-src
    "$prefix/qt/bin/qmake" -- -no-qml-debug -no-feature-qml-profiler -no-feature-qml-preview \
        -no-feature-d3d12 -no-feature-quick-particles -no-feature-quick-designer >&2
    make -j"$jobs" sub-src >&2
    make sub-src-install_subtargets >&2
    make sub-tools-qmake_all >&2
    make -C tools/qmlcachegen -j"$jobs" >&2
    make -C tools/qmlcachegen install >&2
}

# Quick Controls 2 with the Material style alone.
step_qtquickcontrols2() {
    fetch qtquickcontrols2-opensource-src
    "$prefix/qt/bin/qmake" -- -no-feature-quickcontrols2-fusion -no-feature-quickcontrols2-imagine \
        -no-feature-quickcontrols2-universal >&2
    make -j"$jobs" sub-src >&2
    make sub-src-install_subtargets >&2
}

# The CMake toolchain file the program is configured with.
step_toolchainfile() {
    cross_cmake_file "$prefix/toolchain.cmake"
    cat >> "$prefix/toolchain.cmake" <<EOT
# Made by tools/windows/toolchain.sh: cross-compiles for 64-bit Windows with
# mingw-w64 against the libraries of this prefix; tests run under Wine.
set(MERLOX_WIN64_PREFIX $prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
EOT
}

# RapidJSON: headers only, the link's streaming reader. Into the prefix, as
# the cross compiler must not see the host's /usr/include.
step_rapidjson() {
    fetch rapidjson
    install -d "$prefix/include"
    cp -r include/rapidjson "$prefix/include/"
}

steps="zlib sqlite nghttp2 curl qtbase qtdeclarative qtquickcontrols2 toolchainfile rapidjson"

# The key of each step: its own text and the keys of those before it.
keys=()
previous=$(printf '%s\n' "$triple" "$prefix" "$(declare -f fetch cross_cmake_file)" | sha256sum | cut -c1-16)
for s in $steps; do
    previous=$(printf '%s\n' "$previous" "$(declare -f step_$s)" | sha256sum | cut -c1-16)
    keys+=("$s:$previous")
done
final=${previous}

complete() { [ "$(cat "$prefix/.key" 2>/dev/null)" = "$final" ]; }

case "${1:-}" in
--prefix) echo "$prefix"; exit 0 ;;
--check) complete; exit ;;
esac
if complete; then
    echo "$prefix"
    exit 0
fi

"$here/install-deps.sh" >&2
mkdir -p "$cache"
# One build at a time: a run started early in the background and a later one
# (CI's) must not build the same prefix twice over; the second waits.
exec 9>"$cache/.lock"
flock 9
if complete; then
    echo "$prefix"
    exit 0
fi

mkdir -p "$prefix/.steps"
rm -f "$prefix/.key"
times=$prefix/build-times.txt
stale=""
total=0
for entry in "${keys[@]}"; do
    s=${entry%%:*}
    k=${entry#*:}
    if [ -z "$stale" ] && [ "$(cat "$prefix/.steps/$s" 2>/dev/null)" = "$k" ]; then
        log "$s: kept"
        continue
    fi
    # This step and every one after it are built again.
    stale=1
    rm -f "$prefix/.steps/$s"
    log "$s"
    start=$(date +%s)
    work=$cache/work/$s
    rm -rf "$work"
    mkdir -p "$work"
    (cd "$work" && "step_$s")
    took=$(( $(date +%s) - start ))
    total=$(( total + took ))
    sed -i "/^$s /d" "$times" 2>/dev/null || true
    printf '%-18s %5d s\n' "$s" "$took" >> "$times"
    log "$s done in ${took} s"
    echo "$k" > "$prefix/.steps/$s"
    rm -rf "$work"
done
echo "$final" > "$prefix/.key"
log "built in ${total} s; $(du -sh "$prefix" | cut -f1) installed"
echo "$prefix"
