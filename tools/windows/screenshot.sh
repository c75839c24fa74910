#!/bin/sh
# The picture of the Windows window beside the README's Linux one: the
# end-to-end run under Wine (the installer of build-win64/ installed
# silently, the installed program against the scoring-server simulator and
# the results-site stand-in), with a picture of the window once documents
# have flowed and the event was shown and hidden. In a French Windows, as at
# a venue. Run tools/windows/build.sh first.
#
#   tools/windows/screenshot.sh [--popup POPUP.png] [--calendar CALENDAR.png] [OUTPUT.png]
#
# OUTPUT.png defaults to docs/window-windows.png. --popup adds a picture of
# the popup box that told of the end of the run's first connection, before
# the operator closes it; --calendar one of the calendar dialog, opened with
# the Date button once the event was hidden (docs/popup-windows.png and
# docs/calendar-windows.png in the README).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
popup="" calendar=""
while [ $# -gt 0 ]; do
    case "$1" in
    --popup) popup=$(realpath -m "${2:?--popup needs a file}"); shift 2 ;;
    --calendar) calendar=$(realpath -m "${2:?--calendar needs a file}"); shift 2 ;;
    -*) echo "usage: $0 [--popup POPUP.png] [--calendar CALENDAR.png] [OUTPUT.png]" >&2; exit 2 ;;
    *) break ;;
    esac
done
out=$(realpath -m "${1:-$root/docs/window-windows.png}")
cd "$root/build-win64"
LC_ALL=fr_FR.UTF-8 MERLOX_E2E_SHOT="$out" MERLOX_E2E_SHOT_POPUP="$popup" MERLOX_E2E_SHOT_CALENDAR="$calendar" \
    ctest -R '^e2e\.program$' --output-on-failure
echo "$out"
[ -z "$popup" ] || echo "$popup"
[ -z "$calendar" ] || echo "$calendar"
