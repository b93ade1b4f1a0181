#!/usr/bin/env bash
# Runs each make target named on the command line, in order, whether or not one before it
# failed, so that one failing stage never hides the result of the others. Prints each stage's
# result as it ends, all of them again at the end, and closes with one line that counts them.
# Exits non-zero when any stage failed.
#
# Usage: run-stages.sh TARGET...
set -uo pipefail

names=()
results=()
passed=0
failed=0
for stage in "$@"; do
    echo "=== stage $stage"
    started=$SECONDS
    make --no-print-directory "$stage"
    status=$?
    seconds=$((SECONDS - started))
    names+=("$stage")
    if [ "$status" -eq 0 ]; then
        results+=("passed in $seconds s")
        passed=$((passed + 1))
    else
        results+=("FAILED (exit $status) after $seconds s")
        failed=$((failed + 1))
    fi
    echo "=== stage $stage: ${results[-1]}"
done

echo
echo "=== results of make test"
for index in "${!names[@]}"; do
    printf '  %-16s %s\n' "${names[$index]}" "${results[$index]}"
done
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
