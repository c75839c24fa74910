#!/bin/sh
# Runs the real program under a virtual X display, with a stored account and a
# scoring server announced on the loopback interface, and saves a picture of
# its window.
#
#   tools/screenshot.sh [OUTPUT.png]        (default: build/screenshot.png)
#
# Everything runs in a private network namespace (so no other announcement on
# the machine reaches the program), with a private settings folder and a
# private, unlocked keyring. MERLOX_BINARY names another build of the program;
# MERLOX_SHOT_QUICK_BACKEND, if set, is handed to it as QT_QUICK_BACKEND (for
# example "opengl" or "software", to compare the window's renderers).
# MERLOX_SHOT_LOG names a file that gets the program's console output.
# MERLOX_SHOT_CONNECT=1 clicks the connection switch first (the attempt fails:
# the popup in the picture); MERLOX_SHOT_CONNECT=log also closes the popup, to
# show the log area's lines.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build/screenshot.png}")
bin=$(realpath "${MERLOX_BINARY:-$root/build/merloxcloud}")
title="MERLOXCloud_Qe 2.2"

case "${MERLOX_SHOT_STAGE:-}" in
"")
    [ -x "$bin" ] || { echo "no program at $bin: build it first" >&2; exit 1; }
    T=$(mktemp -d "${TMPDIR:-/tmp}/merlox-shot.XXXXXX")
    trap 'rm -rf "$T"' EXIT INT TERM
    mkdir -p "$T/config/MERLOX" "$T/data" "$T/run" "$T/home"
    chmod 700 "$T/run"
    # A complete account as earlier runs leave it. The password under the old
    # settings key is moved to the (private) credential store at start.
    cat >"$T/config/MERLOX/MERLOXCloud_qe.conf" <<'CONF'
[General]
eventname=Championnat r\xe9gional en salle
timeChooserIndex=14
url=https://results.example/merlox
username=club-archers
password=s3cret-pass
CONF
    export HOME="$T/home" XDG_CONFIG_HOME="$T/config" XDG_DATA_HOME="$T/data" XDG_RUNTIME_DIR="$T/run"
    export MERLOX_SHOT_STAGE=netns MERLOX_BINARY="$bin"
    unshare -rn sh -c 'ip link set lo up && ip route add default dev lo && exec "$0" "$1"' "$0" "$out"
    echo "saved $out"
    ;;
netns)
    export MERLOX_SHOT_STAGE=display
    exec xvfb-run -a -s "-screen 0 800x600x24 -nolisten tcp" \
        dbus-run-session -- sh -c 'printf %s screenshot | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0" "$1"' "$0" "$out"
    ;;
display)
    unset QT_QPA_PLATFORM QT_QUICK_BACKEND
    if [ -n "${MERLOX_SHOT_QUICK_BACKEND:-}" ]; then
        export QT_QUICK_BACKEND="$MERLOX_SHOT_QUICK_BACKEND"
    fi
    "$bin" >"$XDG_RUNTIME_DIR/program.log" 2>&1 &
    pid=$!
    trap 'kill "$pid" 2>/dev/null || true' EXIT
    wid=$(timeout 30 xdotool search --sync --name "^$title\$" | head -n 1)
    # The scoring server's announcement: its fourth field is the host, its
    # sixth the port.
    python3 - <<'PY'
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(3):
    s.sendto(b"MERLOX,2.2,server,127.0.0.1,tcp,5000", ("127.0.0.1", 5433))
    time.sleep(0.3)
PY
    sleep 1
    if [ -n "${MERLOX_SHOT_CONNECT:-}" ]; then
        # The switch "Connection à MERLOX": nothing listens on the announced
        # port, so the log area gets its lines and the popup box its message.
        xdotool mousemove --window "$wid" 46 407 click 1
        sleep 2
        if [ "$MERLOX_SHOT_CONNECT" = log ]; then
            # The popup's "OK" closes it: the log area in sight.
            xdotool mousemove --window "$wid" 325 482 click 1
            sleep 1
        fi
    fi
    import -window "$wid" "$out"
    if [ -n "${MERLOX_SHOT_LOG:-}" ]; then
        cp "$XDG_RUNTIME_DIR/program.log" "$MERLOX_SHOT_LOG"
    fi
    ;;
esac
