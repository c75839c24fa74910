#!/bin/sh
# The picture of the Windows window beside the README's Linux one: the
# end-to-end run under Wine (the installer of build-win64/ installed
# silently, the installed program against the scoring-server simulator and
# the results-site stand-in), with a picture of the window once documents
# have flowed and the event was shown and hidden. In a French Windows, as at
# a venue. Run tools/windows/build.sh first.
#
#   tools/windows/screenshot.sh [OUTPUT.png]   (default: docs/window-windows.png)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(realpath -m "${1:-$root/docs/window-windows.png}")
cd "$root/build-win64"
LC_ALL=fr_FR.UTF-8 MERLOX_E2E_SHOT="$out" ctest -R '^e2e\.program$' --output-on-failure
echo "$out"
