#!/bin/sh
# Start-up runs of the real program under a private X server:
#   startup.sh BENCH_STARTUP PROGRAM RUNS
# The first start warms the caches and is not counted; the last one also
# measures the program idle with its window shown.
set -eu
unset QT_QPA_PLATFORM
display=$(mktemp "${TMPDIR:-/tmp}/merlox-display.XXXXXX")
Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp 9>"$display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb; rm -f "$display"' EXIT INT TERM
i=0
while [ ! -s "$display" ] && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
export DISPLAY=":$(cat "$display")"
"$1" "$2" >/dev/null 2>&1 || true
n=1
while [ "$n" -lt "$3" ]; do
    "$1" "$2" 2>/dev/null | grep '^RESULT' || true
    n=$((n + 1))
done
"$1" "$2" 10 2>/dev/null | grep '^RESULT' || true
