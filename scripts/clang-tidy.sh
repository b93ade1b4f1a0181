#!/usr/bin/env bash
# Runs the checks of .clang-tidy over every source file of src/ (its headers with them), in
# parallel over the compile commands of a build, and fails on any finding. Prints how long it took.
#
# Usage: clang-tidy.sh BUILD_DIR [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:?usage: clang-tidy.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}
if [ ! -f "$build_dir/compile_commands.json" ]; then
    echo "clang-tidy.sh: $build_dir/compile_commands.json is missing: configure that build first" >&2
    exit 2
fi
started=$SECONDS
# -quiet keeps the output to the findings; .clang-tidy makes every finding an error.
# The compile commands are GCC's: an option clang does not know (-Wno-restrict) is no finding.
run-clang-tidy -p "$build_dir" -j "$jobs" -quiet -extra-arg=-Wno-unknown-warning-option "$PWD/src/"
echo "clang-tidy: no findings in src/ ($((SECONDS - started)) s with $jobs jobs)"
