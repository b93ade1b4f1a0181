#!/usr/bin/env bash
# Runs every libFuzzer target of the "fuzz" build for a bounded time each, seeded with the
# project's test pictures, and fails on any finding. Use --seconds N for a longer run.
#   scripts/fuzz.sh [--seconds N] [--jobs N] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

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

failed=0
for target in "${targets[@]}"; do
    executable=$(cat "$registry/$target.path")
    corpus="$build/corpus/$target"
    findings="$build/findings/$target"
    mkdir -p "$corpus" "$findings"
    seeds=()
    while IFS= read -r seed; do
        [ -n "$seed" ] && seeds+=("$seed")
    done < "$registry/$target.seeds"
    log="$build/findings/$target.log"
    echo "== $target: ${seconds}s"
    if "$executable" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -jobs="$jobs" -workers="$jobs" \
        -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
        executions=$(grep -h 'stat::number_of_executed_units' "$log" | awk '{sum += $2} END {print sum + 0}')
        echo "   $executions executions, no finding"
    else
        echo "   FINDING: see $log and $findings" >&2
        tail -n 40 "$log" >&2
        failed=1
    fi
done
exit $failed
