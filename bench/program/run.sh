#!/bin/sh
# The whole program as operators run it, beside two peer bridges:
#
#   bench/program/run.sh BUILD_DIR [--runs 3] [--workloads burst,steady,minute,long,fiveminutes,uplink,idle,startup]
#                        [--documents event|compact] [--form serializer|sorted] [--outage reset|stall]
#                        [--http burst] [--h2]
#                        [--bridges program,peer.py,peer.js] [--quick] [--keep]
#                        [--program-env NAME=VALUE] [--program-prefix COMMAND] [--perf-out DIR]
#
# As root. Everything runs inside a private mount and network namespace
# (loopback only) made here: a throw-away certificate authority signs the site
# stand-in's certificate for 127.0.0.1 and is added to a copy of the system's
# certificates, bind-mounted over /etc/ssl/certs, so that the unmodified
# program trusts it; /tmp is a private tmpfs; a private X server shows the
# program's window. Each bridge (the built program, bench/peers/peer.py,
# bench/peers/peer.js) takes each workload in turn, run after run, against
# the same stand-ins; in each run of a burst the same site also takes the
# same bodies from wrk with one connection (the ceiling row), and the uplink
# workload cuts the site off with nftables for a while. The figures are
# printed at the end (RESULT and TENTH lines, then tables). --quick: small
# counts and one run, a few minutes.
# The documents are made once by the build's scoring-server simulator and
# kept in BUILD_DIR/bench-program-data (1.8 GB with the long event's).
set -eu

here=$(cd "$(dirname "$0")" && pwd)

if [ "${MERLOX_PROGRAM_BENCH_INSIDE:-}" != 1 ]; then
    if [ $# -lt 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
        sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'
        exit 2
    fi
    [ "$(id -u)" = 0 ] || { echo "run.sh: run it as root (it makes a mount and network namespace)" >&2; exit 2; }
    build=$(cd "$1" && pwd)
    for f in "$build/merloxcloud" "$build/tools/merlox-simulator/merlox-simulator"; do
        [ -x "$f" ] || { echo "run.sh: $f is missing: build first" >&2; exit 2; }
    done
    for t in node python3 openssl unshare ip mount Xvfb xev xdotool import stdbuf dbus-daemon dbus-send \
        gnome-keyring-daemon secret-tool timeout; do
        command -v "$t" >/dev/null || { echo "run.sh: $t is missing (tools/install-deps.sh installs it)" >&2; exit 2; }
    done
    shift
    export MERLOX_PROGRAM_BENCH_INSIDE=1 MERLOX_PROGRAM_BENCH_BUILD="$build"
    # Bounded as a whole: a full run with the long event takes about an hour.
    exec timeout --kill-after=30 "${MERLOX_PROGRAM_BENCH_LIMIT:-10800}" \
        unshare --mount --net --propagation private -- "$0" "$@"
fi

# Inside the namespaces.
build=$MERLOX_PROGRAM_BENCH_BUILD
ip link set lo up
ip route add default dev lo 2>/dev/null || true
mount -t tmpfs -o mode=1777,size=12g bench-tmp /tmp
W=/tmp/merlox-program-bench
mkdir -p "$W/tls" "$W/certs"
chmod 700 "$W/tls"

# The throw-away certificate authority and the site's certificate.
(
    cd "$W/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=MERLOX bench throw-away CA" \
        -keyout ca.key -out ca.pem \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout site.key -out site.csr 2>/dev/null
    printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
        "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" >site.ext
    openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile site.ext \
        -out site.pem 2>/dev/null
)
# The system's certificates plus the authority, where every client looks.
cp -a /etc/ssl/certs/. "$W/certs/"
rm -f "$W/certs/ca-certificates.crt"
cat /etc/ssl/certs/ca-certificates.crt "$W/tls/ca.pem" >"$W/certs/ca-certificates.crt"
cp "$W/tls/ca.pem" "$W/certs/merlox-bench-ca.pem"
openssl rehash "$W/certs" 2>/dev/null || c_rehash "$W/certs" >/dev/null
mount --bind "$W/certs" /etc/ssl/certs
export SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt NODE_EXTRA_CA_CERTS="$W/tls/ca.pem"
openssl verify -CAfile /etc/ssl/certs/ca-certificates.crt "$W/tls/site.pem" >/dev/null

# A private X server for the program's window.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$W/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
i=0
while [ ! -s "$W/display" ] && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
[ -s "$W/display" ] || { echo "run.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$W/display")"

status=0
python3 "$here/bench.py" --build "$build" --work "$W" --cache "$build/bench-program-data" \
    --cert "$W/tls/site.pem" --key "$W/tls/site.key" "$@" || status=$?
exit "$status"
