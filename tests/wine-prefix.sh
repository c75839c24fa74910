#!/bin/sh
# Makes the Wine prefix that every Windows test copies (sandbox-wine.sh), once:
# the first boot of a prefix takes Wine about 20 s, a copy well under one.
set -eu
dir=$1
[ -f "$dir/.ready" ] && exit 0
rm -rf "$dir"
mkdir -p "$(dirname "$dir")"
export WINEPREFIX="$dir" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
wine wineboot -i >/dev/null 2>&1
wineserver -w
touch "$dir/.ready"
