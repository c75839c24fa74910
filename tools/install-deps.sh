#!/bin/sh
# Installs, from Debian's packages, what building, running and testing the
# bridge needs, against Qt 5.15 and against Qt 6. Does nothing when
# everything is already there.
set -eu

PACKAGES="cmake make g++ pkg-config
qtbase5-dev qtdeclarative5-dev qtquickcontrols2-5-dev qtdeclarative5-dev-tools
qtkeychain-qt5-dev libsecret-1-0
qml-module-qtquick2 qml-module-qtquick-window2
qml-module-qtquick-controls2 qml-module-qtquick-layouts qml-module-qttest
qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qtkeychain-qt6-dev
qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-templates
qml6-module-qtquick-controls qml6-module-qtquick-layouts libqt6sql6-sqlite
gnome-keyring dbus dbus-x11 libsecret-tools
xvfb xauth xdotool imagemagick x11-utils
nodejs openssl
iproute2 util-linux python3 procps dpkg-dev file zlib1g-dev
lintian appstream desktop-file-utils
clang libclang-rt-14-dev
libxcb1-dev
libcurl4-openssl-dev openssl
libsqlite3-dev rapidjson-dev
wrk nftables"

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
echo "Installing:$missing"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
