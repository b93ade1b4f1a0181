#!/usr/bin/env bash
# Tries to make bmpdpi-cli harm or litter a user's files from the outside: kills and interrupts
# at random moments, closed standard streams, a full disk, many runs on one file at once. Prints
# what it found, one line per attack; exits 1 if any file was damaged or left behind. Not part of
# CI (it takes minutes and mounts a tmpfs, which needs root; that part is skipped otherwise).
#
#   scripts/adversarial-cli.sh [path/to/bmpdpi-cli]
#
# ROUNDS scales every loop (default 1: about 1,000 runs of the program).
set -euo pipefail

cli=$(realpath "${1:-build/default/src/cli/bmpdpi-cli}")
rounds=${ROUNDS:-1}
python=/usr/bin/python3  # the one with Pillow
work=$(mktemp -d "${TMPDIR:-/tmp}/bmpdpi-adversarial-XXXXXX")
mounted=""
cleanup() {
    if [[ -n $mounted ]]; then umount "$mounted" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
failures=0

# A 24-bit BMP of width x height pixels at 96 dpi, its pixels a pattern (not a hole).
make_bmp() {
    "$python" - "$1" "$2" "$3" <<'EOF'
import struct, sys
path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
row = (width * 3 + 3) // 4 * 4
size = 54 + row * height
header = b"BM" + struct.pack("<IHHI", size, 0, 0, 54)
header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, row * height, 3780, 3780, 0, 0)
pattern = bytes(range(256)) * (row // 256 + 2)
with open(path, "wb") as out:
    out.write(header)
    for y in range(height):
        out.write(pattern[y % 251:y % 251 + row])
EOF
}

# Whether candidate is original with at most its two resolution fields (bytes 38 to 45) changed.
same_but_fields() {
    [[ $(stat -c %s "$1") == $(stat -c %s "$2") ]] && cmp -s -n 38 "$1" "$2" && cmp -s -i 46 "$1" "$2"
}

# Every name in folder that is not one of the expected names.
strays() {
    local folder=$1
    shift
    comm -23 <(ls -A "$folder" | sort) <(printf '%s\n' "$@" | sort)
}

report() {  # name, figures, bad count
    printf '%-34s %s\n' "$1" "$2"
    if (( $3 > 0 )); then failures=$((failures + 1)); fi
}

random_delay() {  # 0 to $1 milliseconds
    sleep "$(printf '0.%03d' $((RANDOM % $1)))"
}

mkdir -p "$work/kill"
make_bmp "$work/big-original.bmp" 4096 5461  # 64 MiB
cp "$work/big-original.bmp" "$work/kill/big.bmp"

# SIGKILL at a random moment of an in-place run and of a run replacing an output.
kill_runs=$((100 * rounds)); killed=0; damaged=0; left=0
cp "$work/big-original.bmp" "$work/kill/out.bmp"
for ((run = 0; run < kill_runs; ++run)); do
    if (( run % 2 == 0 )); then
        "$cli" set --ppm $((2835 + run)) --in-place "$work/kill/big.bmp" >/dev/null 2>&1 &
    else
        "$cli" set --ppm $((2835 + run)) -o "$work/kill/out.bmp" "$work/kill/big.bmp" \
            >/dev/null 2>&1 &
    fi
    pid=$!
    random_delay 120
    kill -KILL "$pid" 2>/dev/null || true
    if ! wait "$pid" 2>/dev/null; then killed=$((killed + 1)); fi
    for file in big.bmp out.bmp; do
        same_but_fields "$work/big-original.bmp" "$work/kill/$file" || damaged=$((damaged + 1))
    done
    # Counted once each: removed again, so that the next run starts clean.
    while read -r stray; do
        left=$((left + 1))
        rm -f "$work/kill/$stray"
    done < <(strays "$work/kill" big.bmp out.bmp)
done
report "SIGKILL, 64 MiB, in place / -o" \
    "$kill_runs runs, $killed killed mid-run, $damaged damaged, $left files left" \
    $((damaged + left))

# SIGTERM, SIGINT or SIGHUP at a random moment of a batch that replaces earlier outputs.
mkdir -p "$work/batch/out"
batch=()
for ((index = 0; index < 60; ++index)); do
    make_bmp "$work/batch/f$index.bmp" $((200 + index)) 300
    batch+=("$work/batch/f$index.bmp")
done
signals=(TERM INT HUP)
interrupt_runs=$((300 * rounds)); interrupted=0; damaged=0; left=0
for ((run = 0; run < interrupt_runs; ++run)); do
    # A background job of a script starts with SIGINT ignored, and the program keeps a signal
    # it was started with ignored: env gives it back its default first.
    env --default-signal=INT "$cli" set --ppm $((2835 + run)) --jobs 8 \
        --output-dir "$work/batch/out" "${batch[@]}" >/dev/null 2>&1 &
    pid=$!
    random_delay 40
    kill -"${signals[run % 3]}" "$pid" 2>/dev/null || true
    if ! wait "$pid" 2>/dev/null; then interrupted=$((interrupted + 1)); fi
    for ((index = 0; index < 60; ++index)); do
        output="$work/batch/out/f$index.bmp"
        if [[ -e $output ]] && ! same_but_fields "$work/batch/f$index.bmp" "$output"; then
            damaged=$((damaged + 1))
        fi
    done
    while read -r stray; do
        left=$((left + 1))
        rm -f "$work/batch/out/$stray"
    done < <(ls -A "$work/batch/out" | grep '\.tmp$' || true)
done
report "SIGTERM/INT/HUP, 60-file batch" \
    "$interrupt_runs runs, $interrupted interrupted, $damaged damaged, $left files left" \
    $((damaged + left))

# Standard output and error closed (as cron does), two workers, in place.
mkdir -p "$work/closed"
closed=()
for ((index = 0; index < 90; ++index)); do
    make_bmp "$work/closed/f$index.bmp" $((20 + index)) 10
    cp "$work/closed/f$index.bmp" "$work/closed-original-$index.bmp"
    closed+=("$work/closed/f$index.bmp")
done
closed_runs=$((80 * rounds)); damaged=0
for ((run = 0; run < closed_runs; ++run)); do
    case $((run % 3)) in
        0) "$cli" set --ppm $((2835 + run)) --jobs 2 --in-place "${closed[@]}" >&- 2>&- || true ;;
        1) "$cli" set --ppm $((2835 + run)) --jobs 2 --in-place "${closed[@]}" >&- 2>/dev/null || true ;;
        2) "$cli" set --ppm $((2835 + run)) --jobs 2 --in-place "${closed[@]}" <&- >&- 2>&- || true ;;
    esac
    for ((index = 0; index < 90; ++index)); do
        if ! same_but_fields "$work/closed-original-$index.bmp" "${closed[index]}"; then
            damaged=$((damaged + 1))
            cp "$work/closed-original-$index.bmp" "${closed[index]}"
        fi
    done
done
report "closed streams, 90 files in place" \
    "$closed_runs runs x 90 files, $damaged damaged, $(strays "$work/closed" "${closed[@]##*/}" | wc -l) files left" \
    "$damaged"

# Many runs at once on the same four files, in place.
mkdir -p "$work/concurrent"
for index in 0 1 2 3; do
    make_bmp "$work/concurrent-original-$index.bmp" 1000 1000
    cp "$work/concurrent-original-$index.bmp" "$work/concurrent/c$index.bmp"
done
concurrent_runs=$((200 * rounds)); pids=()
for ((run = 0; run < concurrent_runs; ++run)); do
    "$cli" set --ppm $((2835 + run)) --in-place "$work"/concurrent/c*.bmp >/dev/null 2>&1 &
    pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
damaged=0
for index in 0 1 2 3; do
    same_but_fields "$work/concurrent-original-$index.bmp" "$work/concurrent/c$index.bmp" ||
        damaged=$((damaged + 1))
done
left=$(strays "$work/concurrent" c0.bmp c1.bmp c2.bmp c3.bmp | wc -l)
report "concurrent in place, 4 x 3 MB" \
    "$concurrent_runs runs at once, $failed failed, $damaged damaged, $left files left" \
    $((damaged + left))

# A full disk: a 24 MiB tmpfs, in place and copies that do not fit.
mkdir -p "$work/full"
if mount -t tmpfs -o size=24m tmpfs "$work/full" 2>/dev/null; then
    mounted="$work/full"
    make_bmp "$work/medium.bmp" 2048 2048  # 12 MiB
    full_runs=$((40 * rounds)); clear=0; damaged=0; left=0
    for ((run = 0; run < full_runs; ++run)); do
        rm -f "$work/full/"*
        cp "$work/medium.bmp" "$work/full/a.bmp"
        # 12 MiB used: the in-place copy needs 12 more, which is not there once this takes room.
        head -c $(((6 + run % 6) * 1024 * 1024)) /dev/zero > "$work/full/filler"
        message=$("$cli" set --ppm $((2835 + run)) --in-place "$work/full/a.bmp" 2>&1 >/dev/null || true)
        message+=$("$cli" set --ppm 2835 -o "$work/full/b.bmp" "$work/medium.bmp" 2>&1 >/dev/null || true)
        if [[ $message == *"No space left on device"* ]]; then clear=$((clear + 1)); fi
        same_but_fields "$work/medium.bmp" "$work/full/a.bmp" || damaged=$((damaged + 1))
        if [[ -e $work/full/b.bmp ]] && ! same_but_fields "$work/medium.bmp" "$work/full/b.bmp"; then
            damaged=$((damaged + 1))
        fi
        left=$((left + $(strays "$work/full" a.bmp b.bmp filler | wc -l)))
    done
    report "full disk (24 MiB tmpfs)" \
        "$full_runs runs, $clear said \"No space left on device\", $damaged damaged, $left files left" \
        $((damaged + left))
else
    report "full disk" "skipped: cannot mount a tmpfs (needs root)" 0
fi

exit $((failures > 0))
