#!/bin/sh
# Installs what is missing, builds, and starts a rehearsal: the bridge in a
# throw-away profile beside a scoring-server simulator and a results-site
# stand-in on this computer.
#
#   ./run.sh           rehearsal (nothing of it is left behind)
#   ./run.sh --venue   the bridge alone, on the operator's real profile
set -eu
cd "$(dirname "$0")"
./tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
if [ "${1:-}" = "--venue" ]; then
    exec ./build/merloxcloud
fi
exec ./tools/rehearsal.sh build
