#!/bin/sh
# Builds the Debian package from build/, holds it to what Debian's own checks
# ask (lintian, the AppStream validator, desktop-file-validate: any error or
# warning of theirs fails), installs it on this machine with apt-get, and
# starts the installed program from its menu entry, headless, until it
# reports that its UDP listener runs. Used by CI; needs root.
set -eu
cd "$(dirname "$0")/.."

(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/merloxcloud_*.deb | head -n1)
echo "Package: $deb ($(du -h "$deb" | cut -f1))"
dpkg-deb -f "$deb" Depends

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() {
    echo "package-check: $*" >&2
    exit 1
}

# Every tool's own hints (lintian's I:, the validators' infos) are printed and
# let pass; errors and warnings fail. lintian refuses root unless told.
echo "--- lintian"
lintian --allow-root --display-info --fail-on error,warning "$deb" || fail "lintian found errors or warnings"

dpkg-deb -x "$deb" "$T/root"
# --no-net: the validators would otherwise try to reach the URLs named in the
# metadata, and a CI machine has no network to reach them with.
echo "--- appstreamcli"
metainfo=$(ls "$T"/root/usr/share/metainfo/*.metainfo.xml)
appstreamcli validate --no-net --explain "$metainfo" >"$T/as" 2>&1 || { cat "$T/as"; fail "appstreamcli validate failed"; }
# The whole tree: the metadata, and the desktop entry and icon it points at.
appstreamcli validate-tree --no-net "$T/root" >>"$T/as" 2>&1 || { cat "$T/as"; fail "appstreamcli validate-tree failed"; }
cat "$T/as"
! grep -Eq '^ *[EW]: ' "$T/as" || fail "appstreamcli found errors or warnings"

echo "--- desktop-file-validate"
desktop="$T/root/usr/share/applications/merloxcloud.desktop"
desktop-file-validate "$desktop" >"$T/dfv" 2>&1 || { cat "$T/dfv"; fail "desktop-file-validate failed"; }
cat "$T/dfv"
! grep -Eq '(error|warning): ' "$T/dfv" || fail "desktop-file-validate found errors or warnings"

# The version is told in three places; they must agree.
version=$(dpkg-deb -f "$deb" Version)
changelog=$(zcat "$T/root/usr/share/doc/merloxcloud/changelog.gz" | sed -n '1s/^merloxcloud (\([^)]*\)).*/\1/p')
release=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -n1)
[ "$changelog" = "$version" ] || fail "the change log's last entry is $changelog, the package $version"
[ "$release" = "$version" ] || fail "the AppStream metadata's last release is $release, the package $version"

# --reinstall: a package of the same version left by an earlier check would
# otherwise stay, and the program started below would be that one.
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends --reinstall "./$deb" >/dev/null

# What the menu entry starts.
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/merloxcloud.desktop)
mkdir -p "$T/home" "$T/config" "$T/run" && chmod 700 "$T/run"
# A private network namespace, so that the fixed UDP ports are free.
out="$T/out"
XDG_CONFIG_HOME="$T/config" XDG_RUNTIME_DIR="$T/run" HOME="$T/home" \
    QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software DBUS_SESSION_BUS_ADDRESS=disabled: \
    unshare -rn sh -c "ip link set lo up; exec timeout 10 $exec_line" >"$out" 2>&1 || true
cat "$out"
grep -Eq '^DEBUG\|[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\|\(null\),0\|UDP listener started$' "$out"
echo "Installed program started from its menu entry."

# The menu entry, its icons, the manual page and the documents came with it.
test -f /usr/share/applications/merloxcloud.desktop
for size in 16 32 48 64 128 256; do
    test -f /usr/share/icons/hicolor/${size}x${size}/apps/merloxcloud.png
done
test -f /usr/share/icons/hicolor/scalable/apps/merloxcloud.svg
test -f "$T/root/usr/share/man/man1/merloxcloud.1.gz"
test -f "$T/root/usr/share/doc/merloxcloud/copyright"
# cmake --install lays out the same files under a prefix.
cmake --install build --prefix "$T/prefix" >/dev/null
test -x "$T/prefix/bin/merloxcloud"
test -f "$T/prefix/share/applications/merloxcloud.desktop"
test -f "$T/prefix/share/icons/hicolor/128x128/apps/merloxcloud.png"
test -f "$T/prefix/share/metainfo/$(basename "$metainfo")"
echo "Package and install layout checked."
