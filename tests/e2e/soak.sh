#!/usr/bin/env bash
# Runs the window's end-to-end test RUNS times in a row with every core busy, and stops at the
# first failure: a test that waits for time rather than for a state fails here first. The load
# is one busy loop per core plus COMPILERS loops that compile a source file of the project again
# and again (disk, memory and scheduler pressure as in a parallel build).
#
# Usage: soak.sh PROGRAM SOURCE_BMP [RUNS] [COMPILERS]
set -euo pipefail

program=$(realpath "$1")
source_bmp=$(realpath "$2")
runs=${3:-100}
compilers=${4:-4}
here=$(cd "$(dirname "$0")" && pwd)
compiled_source="$here/../../src/formats/bmp/BmpDecoder.cpp"

work=$(mktemp -d)
load_pids=()
cleanup() {
    if [ ${#load_pids[@]} -gt 0 ]; then
        kill "${load_pids[@]}" 2> /dev/null || true
        wait "${load_pids[@]}" 2> /dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 1 "$(nproc)"); do
    yes > /dev/null &
    load_pids+=($!)
done
for compiler in $(seq 1 "$compilers"); do
    (
        while true; do
            g++ -std=c++20 -O2 -I "$here/../../src" -fsyntax-only "$compiled_source" \
                > /dev/null 2>&1 || true
        done
    ) &
    load_pids+=($!)
done

started=$SECONDS
for run in $(seq 1 "$runs"); do
    run_started=$SECONDS
    if ! bash "$here/window_e2e.sh" "$program" "$source_bmp" "$work/out" > "$work/run.log" 2>&1; then
        cat "$work/run.log" >&2
        echo "soak: run $run of $runs failed after $((run - 1)) passes in a row" >&2
        exit 1
    fi
    echo "soak: run $run passed in $((SECONDS - run_started)) s, load $(cut -d ' ' -f 1 /proc/loadavg)"
done
echo "soak: $runs passed, 0 failed in $((SECONDS - started)) s with $(nproc) busy loops and $compilers compile loops"
