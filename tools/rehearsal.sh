#!/bin/sh
# A rehearsal of a venue on this one computer: a scoring-server simulator and
# a results-site stand-in on loopback, and the bridge in a throw-away profile
# (settings, keyring and D-Bus session of its own) whose account is the
# stand-in's. Closing the window or Ctrl+C stops everything it started and
# removes the profile.
#
#   tools/rehearsal.sh [BUILD_DIR]
#
# Environment: REHEARSAL_RATE documents per second (default 1),
# REHEARSAL_SITE_PORT the stand-in's port (default: a free one).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
BRIDGE=$BUILD/merloxcloud
SIMULATOR=$BUILD/tools/merlox-simulator/merlox-simulator
STANDIN=$ROOT/tools/site-standin/site_standin.py

if [ -z "${REHEARSAL_INSIDE:-}" ]; then
    for f in "$BRIDGE" "$SIMULATOR" "$STANDIN"; do
        [ -e "$f" ] || { echo "Missing $f: build first (./run.sh builds)." >&2; exit 1; }
    done
    T=$(mktemp -d "${TMPDIR:-/tmp}/merlox-rehearsal.XXXXXX")
    trap 'rm -rf "$T"' EXIT
    trap 'exit 130' INT TERM
    mkdir -p "$T/config/MERLOX" "$T/data" "$T/run"
    chmod 700 "$T" "$T/run"
    # The profile's own D-Bus session holds its own keyring: the operator's
    # keyring and settings are never touched, and nothing outlives the run.
    REHEARSAL_INSIDE=1 REHEARSAL_DIR="$T" XDG_CONFIG_HOME="$T/config" XDG_DATA_HOME="$T/data" \
        XDG_RUNTIME_DIR="$T/run" \
        dbus-run-session -- "$0" "$BUILD" 2>&1 | grep -v --line-buffered 'Failed to set fd limit'
    exit 0
fi

T=$REHEARSAL_DIR
USER_ID=rehearsal
PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
pids=""
cleanup() {
    trap - EXIT INT TERM
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

printf %s "$PASSWORD" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
pids="$pids $!"
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "The keyring did not start." >&2; exit 1; }
    sleep 0.05
done

python3 "$STANDIN" --port "${REHEARSAL_SITE_PORT:-0}" --user "$USER_ID" --password "$PASSWORD" \
    --log "$T/site.log" --quiet >"$T/site.out" &
pids="$pids $!"
i=0
until [ -s "$T/site.out" ]; do
    i=$((i + 1))
    [ $i -lt 200 ] || { echo "The site stand-in did not start." >&2; exit 1; }
    sleep 0.05
done
SITE_PORT=$(head -n1 "$T/site.out")
SITE_URL="http://127.0.0.1:$SITE_PORT/merlox"

"$SIMULATOR" --rate "${REHEARSAL_RATE:-1}" >"$T/simulator.out" 2>&1 &
pids="$pids $!"

# The stand-in's account, as an operator would have typed it; the password
# goes straight into the profile's keyring, in the bridge's own entry.
printf %s "$PASSWORD" | secret-tool store --label="MERLOXCloud_qe" server MERLOXCloud_qe user password type plaintext
cat >"$T/config/MERLOX/MERLOXCloud_qe.conf" <<CONF
[General]
eventname=Rehearsal
url=$SITE_URL
username=$USER_ID
CONF

cat <<TEXT

  Rehearsal running.
  Results page (open it in a browser): $SITE_URL/
  Switch the link on in the window to see documents flow; Publier and Cacher
  show and hide the event on the page. Close the window or press Ctrl+C to end.

TEXT

"$BRIDGE" &
bridge=$!
pids="$bridge $pids"
wait "$bridge" || true
