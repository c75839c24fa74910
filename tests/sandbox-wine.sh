#!/bin/sh
# Runs one Windows test program under Wine, in a throw-away Wine prefix made
# from the template of tests/wine-prefix.sh: its own registry (the settings
# and the Credential Manager live there), its own user folders, its own
# wineserver. Optionally inside a private network namespace (--netns), as
# sandbox.sh does on Linux. The template is named by MERLOX_WINE_TEMPLATE, the
# DLL folders by MERLOX_WINE_DLLS (Linux paths, separated by colons).
# --host: the command is a Linux one (a test script) that starts Windows
# programs itself with wine, in the same prefix.
set -eu

netns=0
keyring=0
host=0
while [ $# -gt 0 ]; do
    case "$1" in
    --netns) netns=1 ;;
    --host) host=1 ;;
    --keyring) keyring=1 ;; # the Credential Manager needs no daemon: the prefix's own
    --) shift; break ;;
    *) break ;;
    esac
    shift
done

if [ "$netns" = 1 ] && [ -z "${MERLOX_IN_NETNS:-}" ]; then
    export MERLOX_IN_NETNS=1
    self="$0"
    set -- -- "$@"
    [ "$keyring" = 0 ] || set -- --keyring "$@"
    [ "$host" = 0 ] || set -- --host "$@"
    exec unshare -rn sh -c 'ip link set lo up && ip route add default dev lo && exec "$0" "$@"' "$self" "$@"
fi

template=${MERLOX_WINE_TEMPLATE:?the Wine prefix template (tests/wine-prefix.sh)}
T=$(mktemp -d "${TMPDIR:-/tmp}/merlox-wine.XXXXXX")
export WINEPREFIX="$T/prefix"
trap 'wineserver -k 2>/dev/null || true; rm -rf "$T"' EXIT INT TERM
# The system folder (most of the template's size) is shared through hard
# links, as Wine never writes into it in place; the registry, the user
# folders and the rest are copies of their own.
mkdir -p "$WINEPREFIX/drive_c/windows"
(cd "$template" && find . -maxdepth 1 -mindepth 1 ! -name drive_c -exec cp -a {} "$WINEPREFIX/" \;)
(cd "$template/drive_c" && find . -maxdepth 1 -mindepth 1 ! -name windows -exec cp -a {} "$WINEPREFIX/drive_c/" \;)
(cd "$template/drive_c/windows" && find . -maxdepth 1 -mindepth 1 ! -name system32 -exec cp -a {} "$WINEPREFIX/drive_c/windows/" \;)
cp -al "$template/drive_c/windows/system32" "$WINEPREFIX/drive_c/windows/system32"
mkdir -p "$T/home" "$T/run"
chmod 700 "$T/run"
export HOME="$T/home" XDG_RUNTIME_DIR="$T/run" MERLOX_TEST_SANDBOX="$T"
[ "$keyring" = 0 ] || export MERLOX_TEST_KEYRING=1
# The DLLs of Qt, libcurl and the compiler's runtime, from their folders.
WINEPATH=$(printf '%s' "${MERLOX_WINE_DLLS:-}" | tr ':' '\n' | sed 's|/|\\|g; s|^|Z:|' | paste -sd ';')
export WINEPATH
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine hides QT_* from Windows programs; it passes WINEQT_* on as QT_*.
export WINEQT_QPA_PLATFORM=offscreen WINEQT_QUICK_BACKEND=software WINEQT_FORCE_STDERR_LOGGING=1
# On Windows the offscreen platform takes its fonts from one folder, not from
# the system (the windows platform asks the system): without one it has no
# font at all, warns each time text is laid out and lays it out with no
# glyphs. The folder holds the family the Linux runs get for sans-serif, in
# its plain width only, so that it is the one family there and the default.
if command -v fc-match >/dev/null; then
    mkdir -p "$T/fonts"
    family=$(fc-match -f '%{family[0]}' sans-serif)
    fc-list -f '%{file}\n' "$family:width=100" | while IFS= read -r font; do
        ln -s "$font" "$T/fonts/"
    done
    export WINEQT_QPA_FONTDIR="Z:$(printf '%s' "$T/fonts" | sed 's|/|\\|g')"
fi
unset DISPLAY
if [ "$host" = 1 ]; then
    "$@"
else
    wine "$@"
fi
