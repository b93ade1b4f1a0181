#!/usr/bin/env bash
# Runs every libFuzzer target of the "fuzz" build for a bounded time each, seeded with the
# project's test pictures, and fails on any finding (crash, sanitizer report, leak, timeout,
# out-of-memory). Use --seconds N for a longer run and --jobs N for N processes per target,
# which share the target's corpus. Prints the executions run per target.
#   scripts/fuzz.sh [--seconds N] [--jobs N] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
# Font libraries keep caches for the life of the process; the leak checker is told so.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

seconds=60
jobs=1
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done

build=build/fuzz
registry="$build/fuzz-targets"
if [ ! -d "$registry" ]; then
    echo "No fuzz build found: run 'cmake --preset fuzz && cmake --build --preset fuzz' first." >&2
    exit 2
fi
if [ ${#targets[@]} -eq 0 ]; then
    for path_file in "$registry"/*.path; do
        [ -e "$path_file" ] || continue
        targets+=("$(basename "$path_file" .path)")
    done
fi
if [ ${#targets[@]} -eq 0 ]; then
    echo "The fuzz build has no targets." >&2
    exit 2
fi

failed=0
for target in "${targets[@]}"; do
    executable=$(cat "$registry/$target.path")
    corpus="$build/corpus/$target"
    findings="$build/findings/$target"
    logs="$build/logs/$target"
    mkdir -p "$corpus" "$findings" "$logs"
    rm -f "$logs"/worker-*.log
    # Findings of earlier runs stay for inspection; only this run's count.
    marker="$logs/started"
    touch "$marker"
    seeds=()
    while IFS= read -r seed; do
        [ -n "$seed" ] && [ -d "$seed" ] && seeds+=("$seed")
    done < "$registry/$target.seeds"
    max_len=()
    if [ -f "$registry/$target.max_len" ]; then
        max_len=("-max_len=$(cat "$registry/$target.max_len")")
    fi
    echo "== $target: ${seconds}s x $jobs process(es)"
    # One process per job, each with its own log; they share the corpus folder and pick up
    # each other's new inputs as they go (-reload).
    pids=()
    for worker in $(seq 1 "$jobs"); do
        "$executable" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -reload=1 -artifact_prefix="$findings/" "${max_len[@]}" \
            "$corpus" "${seeds[@]}" >"$logs/worker-$worker.log" 2>&1 &
        pids+=($!)
    done
    target_failed=0
    for pid in "${pids[@]}"; do
        wait "$pid" || target_failed=1
    done
    executions=$(cat "$logs"/worker-*.log | awk '/stat::number_of_executed_units/ {sum += $2} END {print sum + 0}')
    if [ $target_failed -eq 0 ] && [ -z "$(find "$findings" -type f -newer "$marker")" ]; then
        echo "   $executions executions, no finding"
    else
        echo "   FINDING after $executions executions: see $logs and $findings" >&2
        for log in "$logs"/worker-*.log; do
            if grep -qE 'ERROR: |SUMMARY: |Test unit written' "$log"; then
                tail -n 40 "$log" >&2
                break
            fi
        done
        failed=1
    fi
done
exit $failed
