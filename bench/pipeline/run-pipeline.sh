#!/bin/sh
# The end-to-end benchmark, one command:
#   bench/pipeline/run-pipeline.sh [build-dir] [runs]
# Runs every workload `runs` times (default 5), each in a throw-away home and
# a private network namespace (loopback only), and prints the figures of each
# run and their medians. The machine may be shared: medians, not best runs.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}

bench="$build/bench/pipeline/bench_pipeline"
startup="$build/bench/pipeline/bench_startup"
simulator="$build/tools/merlox-simulator/merlox-simulator"
program="$build/merloxcloud"
sandbox="$root/tests/sandbox.sh"
for f in "$bench" "$simulator" "$program"; do
    [ -x "$f" ] || { echo "run-pipeline: $f is missing: build first" >&2; exit 2; }
done

results=$(mktemp "${TMPDIR:-/tmp}/merlox-bench.XXXXXX")
trap 'rm -f "$results"' EXIT INT TERM

run() {
    # Every run is bounded: a stuck one counts as failed, the others go on.
    if ! timeout 180 "$@" >>"$results"; then
        echo "run-pipeline: a run failed: $*" >&2
    fi
}

i=1
while [ "$i" -le "$runs" ]; do
    echo "run $i of $runs" >&2
    run "$sandbox" --netns -- "$bench" --workload ceiling
    run "$sandbox" --netns -- "$bench" --workload burst --simulator "$simulator"
    run "$sandbox" --netns -- "$bench" --workload burst-live --simulator "$simulator"
    run "$sandbox" --netns -- "$bench" --workload steady --simulator "$simulator"
    run "$sandbox" --netns -- "$bench" --workload idle --simulator "$simulator"
    i=$((i + 1))
done

if [ -x "$startup" ]; then
    # The real program under a private X server, with the credential store
    # that it reads at start.
    run "$sandbox" --keyring --netns -- "$here/startup.sh" "$startup" "$program" "$runs"
else
    echo "run-pipeline: bench_startup was not built (no xcb headers): no start-up figure" >&2
fi

grep '^RESULT' "$results"
python3 "$here/summarise.py" <"$results"
