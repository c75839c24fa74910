#!/bin/sh
# Builds the Debian package from build/, installs it on this machine with
# apt-get, and starts the installed program headless until it reports that
# its UDP listener runs. Used by CI; needs root.
set -eu
cd "$(dirname "$0")/.."

(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/merloxcloud_*.deb | head -n1)
echo "Package: $deb ($(du -h "$deb" | cut -f1))"
dpkg-deb -f "$deb" Depends
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "./$deb" >/dev/null

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/config" "$T/run" && chmod 700 "$T/run"
# A private network namespace, so that the fixed UDP ports are free.
out="$T/out"
XDG_CONFIG_HOME="$T/config" XDG_RUNTIME_DIR="$T/run" HOME="$T" \
    QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software DBUS_SESSION_BUS_ADDRESS=disabled: \
    unshare -rn sh -c 'ip link set lo up; exec timeout 10 /usr/bin/merloxcloud' >"$out" 2>&1 || true
cat "$out"
grep -Eq '^DEBUG\|[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\|\(null\),0\|UDP listener started$' "$out"
echo "Installed program started."

# The menu entry and its icon came with it.
test -f /usr/share/applications/merloxcloud.desktop
test -f /usr/share/icons/hicolor/128x128/apps/merloxcloud.png
# cmake --install lays out the same files under a prefix.
cmake --install build --prefix "$T/prefix" >/dev/null
test -x "$T/prefix/bin/merloxcloud"
test -f "$T/prefix/share/applications/merloxcloud.desktop"
test -f "$T/prefix/share/icons/hicolor/128x128/apps/merloxcloud.png"
echo "Package and install layout checked."
