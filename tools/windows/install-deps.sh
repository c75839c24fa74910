#!/bin/sh
# Installs, from Debian's packages, what building the Windows program on
# Linux and testing it under Wine needs: the mingw-w64 cross compiler, Wine,
# NSIS, and a deb-src entry for the same archive, from which toolchain.sh
# takes the sources of Qt, libcurl, SQLite, zlib, nghttp2 and RapidJSON;
# fontconfig and a font family for the tests' offscreen windows
# (tests/sandbox-wine.sh), which is also the window's own font that the
# program's bundle carries. Does nothing when everything is already there.
set -eu

PACKAGES="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
wine wine64 nsis
dpkg-dev xz-utils bzip2 perl python3 make cmake pkg-config tcl autoconf automake libtool
xvfb xauth imagemagick xdotool
fontconfig fonts-dejavu-core"

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"

# The sources come from the archive the machine already installs from: the
# deb822 entry of the deb lines, repeated with Types: deb-src.
srclist=/etc/apt/sources.list.d/merlox-deb-src.sources
need_update=""
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        sed -n 's/^Types:.*deb.*/Types: deb-src/; p' "$f" >> "$tmp"
        echo >> "$tmp"
    done
    if [ ! -s "$tmp" ] && [ -f /etc/apt/sources.list ]; then
        grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > "$tmp"
        srclist=/etc/apt/sources.list.d/merlox-deb-src.list
    fi
    $SUDO install -m 644 "$tmp" "$srclist"
    rm -f "$tmp"
    need_update=1
fi

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ] || [ -n "$need_update" ]; then
    $SUDO apt-get update -q
fi
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
fi
# The posix threading model: Qt's threads and std::thread need it.
for tool in x86_64-w64-mingw32-g++ x86_64-w64-mingw32-gcc; do
    alt=$(update-alternatives --list "$tool" 2>/dev/null | grep posix || true)
    [ -n "$alt" ] && $SUDO update-alternatives --set "$tool" "$alt" >/dev/null
done
exit 0
