#!/bin/bash
# Builds the Windows program on Linux: the toolchain first when it is missing
# (tools/windows/toolchain.sh, about an hour on two cores), then the program
# and its tests into build-win64/, then the installer
# build-win64/merloxcloud-<version>-setup.exe. Arguments go to the build step
# (for example --target tst_deliverystore).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
dir=${MERLOX_WIN64_BUILD:-build-win64}

prefix=$(tools/windows/toolchain.sh)
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$prefix/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$dir" -j"$(nproc)" "$@"
[ $# -eq 0 ] || exit 0

version=$(sed -n 's/^project(merloxcloud VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=$dir/stage
rm -rf "$stage"
cmake --install "$dir" --prefix "$stage" >/dev/null
# Without symbols: what the operator downloads is a third of the size.
find "$stage" -name '*.exe' -o -name '*.dll' | xargs x86_64-w64-mingw32-strip --strip-unneeded
makensis -V2 -DVERSION="$version" -DSTAGE="$root/$stage" -DICON="$root/images/merloxcloud.ico" \
    -DOUTFILE="$root/$dir/merloxcloud-$version-setup.exe" packaging/windows/merloxcloud.nsi
echo "$dir/merloxcloud-$version-setup.exe"
