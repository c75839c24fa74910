#!/bin/sh
# Installs what is missing, builds from scratch and runs every test: against
# Qt 5.15 in build/; with --qt6 as the first argument against Qt 6 in
# build-qt6/; with --windows, the Windows program, its tests and its
# installer in build-win64/ (the toolchain built first if it is missing),
# the tests under Wine. Other arguments go to ctest.
set -eu
cd "$(dirname "$0")"
if [ "${1:-}" = --windows ]; then
    shift
    rm -rf build-win64
    ./tools/windows/build.sh
    cd build-win64
    exec ctest --output-on-failure --timeout 600 "$@"
fi
qt=5
dir=build
if [ "${1:-}" = --qt6 ]; then
    shift
    qt=6
    dir=build-qt6
fi
./tools/install-deps.sh
rm -rf "$dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQT_MAJOR_VERSION=$qt
cmake --build "$dir" -j"$(nproc)"
cd "$dir"
ctest --output-on-failure --timeout 600 "$@"
