#!/bin/sh
# Runs one test program in a throw-away home: private XDG config, data and
# runtime folders, optionally inside a private D-Bus session with an unlocked
# gnome-keyring (--keyring) and inside a private network namespace (--netns).
set -eu

keyring=0
netns=0
while [ $# -gt 0 ]; do
    case "$1" in
    --keyring) keyring=1 ;;
    --netns) netns=1 ;;
    --) shift; break ;;
    *) break ;;
    esac
    shift
done

if [ "$netns" = 1 ] && [ -z "${MERLOX_IN_NETNS:-}" ]; then
    # A fresh namespace has only a loopback interface, down; the default route
    # lets broadcasts to 255.255.255.255 reach it.
    export MERLOX_IN_NETNS=1
    self="$0"
    [ "$keyring" = 1 ] && set -- --keyring -- "$@" || set -- -- "$@"
    exec unshare -rn sh -c 'ip link set lo up && ip route add default dev lo && exec "$0" "$@"' "$self" "$@"
fi

T=$(mktemp -d "${TMPDIR:-/tmp}/merlox-test.XXXXXX")
trap 'rm -rf "$T"' EXIT INT TERM
mkdir -p "$T/config" "$T/data" "$T/run" "$T/home"
chmod 700 "$T/run"
export HOME="$T/home" XDG_CONFIG_HOME="$T/config" XDG_DATA_HOME="$T/data" XDG_RUNTIME_DIR="$T/run"
export MERLOX_TEST_SANDBOX="$T"

if [ "$keyring" = 1 ]; then
    export MERLOX_TEST_KEYRING=1
    dbus-run-session -- sh -c 'printf %s sandbox | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
else
    # No session bus: the credential store is unreachable and answers at once.
    DBUS_SESSION_BUS_ADDRESS=disabled: "$@"
fi
