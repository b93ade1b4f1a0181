#!/usr/bin/env bash
# The GNU parallel recipe of docs/performance.md, over local slots: every file of a tree set in
# place by batches of `bmpdpi-cli set --in-place=patch` that parallel starts, the job log giving
# each batch's exit status; run again, it writes nothing (every file keeps its change time) and
# every batch exits 0; a damaged file makes its batch exit 1 and the others are still set.
#
#     parallel_recipe_test.sh BMPDPI_CLI
set -uo pipefail
cli=$1
if ! command -v parallel >/dev/null; then
    echo "SKIP the GNU parallel recipe: parallel is not installed (scripts/install-deps.sh test)"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
faults=0
fault() {
    echo "FAULT: $*"
    faults=$((faults + 1))
}

python3 - "$work/archive" <<'EOF'
import os, struct, sys
root = sys.argv[1]
for index in range(60):
    folder = os.path.join(root, f"box{index % 4}")
    os.makedirs(folder, exist_ok=True)
    width, height = 8 + index, 5
    row = (width * 3 + 3) // 4 * 4
    pixels = bytes((index + offset) % 256 for offset in range(row * height))
    info = struct.pack('<iiiHHIIiiII', 40, width, height, 1, 24, 0, len(pixels), 3780, 3780, 0, 0)
    header = b'BM' + struct.pack('<IHHI', 54 + len(pixels), 0, 0, 54)
    open(os.path.join(folder, f"scan{index:03d}.bmp"), 'wb').write(header + info + pixels)
EOF

recipe() { # JOBLOG
    find "$work/archive" -type f -name '*.bmp' -print0 |
        parallel -0 -X -n 8 -j 4 --joblog "$1" "$cli" set --dpi 300 --in-place=patch -q --jobs 1
}

recipe "$work/first.log" || fault "the first run failed"
"$cli" check --min-dpi 300 --max-dpi 300 -q -r "$work/archive" ||
    fault "not every file is at 300 dpi after the first run"
batches=$(tail -n +2 "$work/first.log" | wc -l)
[ "$batches" -ge 8 ] || fault "parallel ran $batches batches, not one per 8 files"

find "$work/archive" -type f -printf '%p %C@\n' | sort >"$work/before"
recipe "$work/again.log" || fault "the second run failed"
find "$work/archive" -type f -printf '%p %C@\n' | sort >"$work/after"
cmp -s "$work/before" "$work/after" || fault "the second run wrote into files already right"
awk 'NR > 1 && $7 != 0 { bad = 1 } END { exit bad }' "$work/again.log" ||
    fault "a batch of the second run did not exit 0"

printf 'not a picture' >"$work/archive/box0/broken.bmp"
cp "$work/archive/box1/scan001.bmp" "$work/archive/box1/late.bmp"
"$cli" set --dpi 72 --in-place -q "$work/archive/box1/late.bmp"
recipe "$work/broken.log" 2>"$work/broken.err" && fault "a run over a damaged file exited 0"
grep -q "broken.bmp: skipped: not a valid picture" "$work/broken.err" ||
    fault "the damaged file was not reported: $(cat "$work/broken.err")"
failed=$(awk 'NR > 1 && $7 == 1' "$work/broken.log" | wc -l)
[ "$failed" = 1 ] || fault "$failed batches exited 1, not the one with the damaged file"
"$cli" check --min-dpi 300 --max-dpi 300 -q "$work/archive/box1/late.bmp" ||
    fault "the file added later was not set beside the damaged one"

[ "$faults" -eq 0 ]
