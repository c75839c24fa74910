#!/bin/sh
# Installs what is missing, builds and starts the bridge.
set -eu
cd "$(dirname "$0")"
./tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
exec ./build/merloxcloud "$@"
