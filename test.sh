#!/bin/sh
# Installs what is missing, builds from scratch in build/ and runs every test.
set -eu
cd "$(dirname "$0")"
./tools/install-deps.sh
rm -rf build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure --timeout 600 "$@"
