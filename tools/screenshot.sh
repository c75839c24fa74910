#!/bin/sh
# Runs the real program under a virtual X display, with a stored account and a
# scoring server announced on the loopback interface, and saves a picture of
# its window.
#
#   tools/screenshot.sh [OUTPUT.png]        (default: build/screenshot.png)
#   tools/screenshot.sh --review FOLDER
#   tools/screenshot.sh --readme [OUTPUT.png]   (default: docs/window.png)
#
# With --readme, the picture at the top of the README: the scoring-server
# simulator streams an event from a venue's address, the results-site
# stand-in takes every document, and the window shows them flowing in the
# log area with both indicators on the tick. docs/window.png is kept in the
# tree: redraw it with this command whenever the window changes.
#
# With --review, the folder gets the pictures a person looks over after a
# change to the window, in French as at a venue: window.png (the server
# found, the log with the lines of a refused connection), selection.png (two
# log lines selected with the mouse), popup.png (the popup box of the refused
# connection) and calendar.png (the calendar dialog open).
# MERLOX_SHOT_QUICK_BACKEND=software draws them as the Windows program and a
# machine without a graphics processor do.
#
# Everything runs in a private network namespace (so no other announcement on
# the machine reaches the program), with a private settings folder and a
# private, unlocked keyring. MERLOX_BINARY names another build of the program;
# MERLOX_SHOT_QUICK_BACKEND, if set, is handed to it as QT_QUICK_BACKEND (for
# example "opengl" or "software", to compare the window's renderers).
# MERLOX_SHOT_LOG names a file that gets the program's console output.
# MERLOX_SHOT_LINK_ON=1 starts the program as a run that ended with the
# connection switch on: nothing listens at the announced port, so the picture
# shows the switch on and the link down, once the popup that told of it has
# been closed.
# MERLOX_SIMULATOR names another simulator for --readme (default: the one
# beside the program's build).
# MERLOX_SHOT_CONNECT=1 clicks the connection switch first (the attempt fails:
# the popup in the picture); MERLOX_SHOT_CONNECT=log also closes the popup, to
# show the log area's lines.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--review" ]; then
    [ -n "${2:-}" ] || { echo "usage: $0 --review FOLDER" >&2; exit 2; }
    mkdir -p "$2"
    export MERLOX_SHOT_REVIEW="$(realpath "$2")"
    set -- "$MERLOX_SHOT_REVIEW/window.png"
elif [ "${1:-}" = "--readme" ]; then
    export MERLOX_SHOT_README=1
    set -- "${2:-$root/docs/window.png}"
fi
out=$(realpath -m "${1:-$root/build/screenshot.png}")
bin=$(realpath "${MERLOX_BINARY:-$root/build/merloxcloud}")
simulator=$(realpath -m "${MERLOX_SIMULATOR:-$(dirname "$bin")/tools/merlox-simulator/merlox-simulator}")
# The venue of --readme: the scoring server at an address of the venue's
# network, the results site under a name, both on this computer's loopback.
venue_host=192.168.1.20
site_name=resultats.example
title="MERLOXCloud_Qe 2.2"

case "${MERLOX_SHOT_STAGE:-}" in
"")
    [ -x "$bin" ] || { echo "no program at $bin: build it first" >&2; exit 1; }
    if [ -n "${MERLOX_SHOT_README:-}" ]; then
        [ -x "$simulator" ] || { echo "no simulator at $simulator: build it first" >&2; exit 1; }
        mkdir -p "$(dirname "$out")"
    fi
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
    if [ -n "${MERLOX_SHOT_LINK_ON:-}${MERLOX_SHOT_README:-}" ]; then
        echo "linkSwitchOn=true" >>"$T/config/MERLOX/MERLOXCloud_qe.conf"
    fi
    setup='ip link set lo up && ip route add default dev lo'
    if [ -n "${MERLOX_SHOT_README:-}" ]; then
        # The site's name leads to the stand-in on loopback: a hosts file of
        # the run's own, over the system's in a private mount namespace.
        sed -i "s|^url=.*|url=http://$site_name/merlox|" "$T/config/MERLOX/MERLOXCloud_qe.conf"
        printf '127.0.0.1 localhost %s\n' "$site_name" >"$T/hosts"
        setup="$setup && ip addr add $venue_host/24 dev lo && mount --bind '$T/hosts' /etc/hosts"
    fi
    if [ -n "${MERLOX_SHOT_README:-}${MERLOX_SHOT_REVIEW:-}" ]; then
        # The window as at a French venue, its date and calendar in French
        # too: the locale is built for the run where the system has none.
        if ! locale -a 2>/dev/null | grep -qix 'fr_FR\.utf-\?8'; then
            mkdir -p "$T/locale"
            if localedef -i fr_FR -f UTF-8 "$T/locale/fr_FR.UTF-8" >/dev/null 2>&1; then
                export LOCPATH="$T/locale"
            else
                echo "no French locale: the date shows in the system's language" >&2
            fi
        fi
    fi
    export HOME="$T/home" XDG_CONFIG_HOME="$T/config" XDG_DATA_HOME="$T/data" XDG_RUNTIME_DIR="$T/run"
    export MERLOX_SHOT_STAGE=netns MERLOX_BINARY="$bin" MERLOX_SIMULATOR="$simulator"
    unshare -rnm sh -c "$setup"' && exec "$0" "$1"' "$0" "$out"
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
    helpers=""
    if [ -n "${MERLOX_SHOT_README:-}" ]; then
        # The site first, so that the first document finds it; the account
        # is the stored one. The simulator announces itself every second.
        python3 "$root/tools/site-standin/site_standin.py" --port 80 --user club-archers \
            --password s3cret-pass --quiet >/dev/null 2>&1 &
        helpers="$!"
        python3 - <<'PY'
import socket, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", 80), timeout=1).close()
        break
    except OSError:
        time.sleep(0.1)
PY
        "$MERLOX_SIMULATOR" --listen "$venue_host" --port 5000 --rate 4 >/dev/null 2>&1 &
        helpers="$helpers $!"
    fi
    if [ -n "${MERLOX_SHOT_README:-}${MERLOX_SHOT_REVIEW:-}" ]; then
        env -u LC_ALL LANG=fr_FR.UTF-8 "$bin" >"$XDG_RUNTIME_DIR/program.log" 2>&1 &
    else
        "$bin" >"$XDG_RUNTIME_DIR/program.log" 2>&1 &
    fi
    pid=$!
    trap 'kill "$pid" $helpers 2>/dev/null || true' EXIT
    wid=$(timeout 30 xdotool search --sync --name "^$title\$" | head -n 1)
    # The scoring server's announcement: its fourth field is the host, its
    # sixth the port. The simulator of --readme announces itself.
    if [ -z "${MERLOX_SHOT_README:-}" ]; then
        python3 - <<'PY'
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(3):
    s.sendto(b"MERLOX,2.2,server,127.0.0.1,tcp,5000", ("127.0.0.1", 5433))
    time.sleep(0.3)
PY
    fi
    sleep 1
    if [ -n "${MERLOX_SHOT_README:-}" ]; then
        # Announced, connected at once (the switch was left on), and a few
        # seconds of documents in the log area.
        sleep 8
        import -window "$wid" "$out"
    elif [ -n "${MERLOX_SHOT_REVIEW:-}" ]; then
        # Where the controls stand in the 650 x 550 window, which sits at
        # 0,0 (no window manager runs).
        click() { xdotool mousemove --window "$wid" "$1" "$2" click "${3:-1}"; }
        review="$MERLOX_SHOT_REVIEW"
        # The operator switches the link on; nothing listens at the
        # announced port, so the attempt is refused and the popup box tells.
        click 38 407
        sleep 1.5
        import -window "$wid" "$review/popup.png"
        xdotool key --window "$wid" Escape
        sleep 0.5
        import -window "$wid" "$review/window.png"
        # The first two log lines, selected as a person does with the mouse.
        xdotool mousemove --window "$wid" 200 446 click 1
        xdotool keydown shift mousemove --window "$wid" 200 463 click 1 keyup shift
        sleep 0.5
        import -window "$wid" "$review/selection.png"
        click 325 290
        click 52 143
        sleep 1
        import -window "$wid" "$review/calendar.png"
        xdotool key --window "$wid" Escape
        echo "pictures in $review" >&2
    else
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
        if [ -n "${MERLOX_SHOT_LINK_ON:-}" ]; then
            xdotool windowfocus "$wid" key Escape
            sleep 1
        fi
        import -window "$wid" "$out"
    fi
    if [ -n "${MERLOX_SHOT_LOG:-}" ]; then
        cp "$XDG_RUNTIME_DIR/program.log" "$MERLOX_SHOT_LOG"
    fi
    ;;
esac
