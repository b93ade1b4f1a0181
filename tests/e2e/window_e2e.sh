#!/usr/bin/env bash
# End-to-end test of the built program in a real X server with a window manager: checks the
# window's outer position and size, opens a 96 dpi bitmap with "Open BMP", saves it with
# "Add/Save" under a new name, checks that only the resolution fields changed and both hold 2835
# pixels per metre (72 dpi), leaves a screenshot of the window, and closes the window, which must
# end the program.
#
# Usage: window_e2e.sh PROGRAM SOURCE_BMP OUTPUT_FOLDER
set -euo pipefail

program=$1
source_bmp=$2
output_folder=$3

readonly wait_seconds=20
readonly poll_seconds=0.1
readonly typing_delay_ms=20
readonly x_resolution_offset=38
readonly fields_end_offset=45 # last byte of biYPelsPerMeter
readonly pels_per_meter_72_dpi=2835
readonly stored_outer_geometry="402x261+247+130"

for tool in Xvfb openbox xdotool xdpyinfo xprop xwininfo import od cmp; do
    if ! command -v "$tool" > /dev/null; then
        echo "FAIL: $tool is missing; scripts/install-deps.sh installs it" >&2
        exit 1
    fi
done

work=$(mktemp -d)
xvfb_pid=""
window_manager_pid=""
program_pid=""

stop() {
    local pid=$1
    [ -n "$pid" ] || return 0
    kill "$pid" 2> /dev/null || true
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2> /dev/null || break
        sleep "$poll_seconds"
    done
    kill -9 "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
}

cleanup() {
    stop "$program_pid"
    stop "$window_manager_pid"
    stop "$xvfb_pid"
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    if [ -s "$work/program.log" ]; then
        echo "--- program output:" >&2
        cat "$work/program.log" >&2
    fi
    exit 1
}

# Polls the command until it succeeds, for at most wait_seconds.
wait_for() {
    local what=$1
    shift
    local deadline=$((SECONDS + wait_seconds))
    until "$@" > /dev/null 2>&1; do
        [ "$SECONDS" -lt "$deadline" ] || fail "timed out waiting for $what"
        sleep "$poll_seconds"
    done
}

visible_window() {
    xdotool search --onlyvisible --name "^$1\$" 2> /dev/null | head -n 1
}

has_visible_window() {
    [ -n "$(visible_window "$1")" ]
}

focus_window() {
    local window
    window=$(visible_window "$1")
    [ -n "$window" ] || fail "no window \"$1\""
    timeout "$wait_seconds" xdotool windowactivate --sync "$window" ||
        fail "cannot activate \"$1\""
}

window_manager_running() {
    xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"
}

# The frame's outer geometry, WIDTHxHEIGHT+LEFT+TOP, from the client window and the frame
# extents that the window manager announces.
outer_geometry() {
    local window=$1 extents left right top bottom x y width height
    extents=$(xprop -id "$window" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ' ')
    IFS=, read -r left right top bottom <<< "$extents"
    x=$(xwininfo -id "$window" | sed -n 's/.*Absolute upper-left X: *//p')
    y=$(xwininfo -id "$window" | sed -n 's/.*Absolute upper-left Y: *//p')
    width=$(xwininfo -id "$window" | sed -n 's/.*Width: *//p')
    height=$(xwininfo -id "$window" | sed -n 's/.*Height: *//p')
    echo "$((width + left + right))x$((height + top + bottom))+$((x - left))+$((y - top))"
}

frame_known() {
    xprop -id "$1" _NET_FRAME_EXTENTS | grep -q "="
}

# Xvfb picks a free display itself and writes its number once it accepts connections.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
xvfb_pid=$!
wait_for "the X server" test -s "$work/display"
export DISPLAY=":$(tr -d '[:space:]' < "$work/display")"
wait_for "the X server to answer" xdpyinfo
openbox > "$work/openbox.log" 2>&1 &
window_manager_pid=$!
wait_for "the window manager" window_manager_running

# A copy of the source bitmap recorded at 96 dpi (3780 pixels per metre, C4 0E 00 00).
cp "$source_bmp" "$work/photo.bmp"
printf '\xc4\x0e\x00\x00\xc4\x0e\x00\x00' |
    dd of="$work/photo.bmp" bs=1 seek="$x_resolution_offset" conv=notrunc status=none

# The program's dialogs start in its working folder, so the names typed below are plain names.
(cd "$work" && exec env QT_QPA_PLATFORM=xcb "$program") > "$work/program.log" 2>&1 &
program_pid=$!
wait_for "the window Form1" has_visible_window Form1
form=$(visible_window Form1)
wait_for "the window's frame" frame_known "$form"
# The frame is known first; the window takes its stored outer size right after.
outer=""
deadline=$((SECONDS + wait_seconds))
until [ "$outer" = "$stored_outer_geometry" ] || [ "$SECONDS" -ge "$deadline" ]; do
    sleep "$poll_seconds"
    outer=$(outer_geometry "$form")
done
[ "$outer" = "$stored_outer_geometry" ] ||
    fail "the window's outer geometry is $outer, not $stored_outer_geometry"

# "Open BMP" has the focus at the start.
focus_window Form1
xdotool key space
wait_for "the open dialog" has_visible_window Open
focus_window Open
xdotool type --delay "$typing_delay_ms" photo.bmp
xdotool key Return
wait_for "the open dialog to close" bash -c "! xdotool search --onlyvisible --name '^Open\$'"

# Tab moves to "Add/Save".
focus_window Form1
xdotool key Tab space
wait_for "the save dialog" has_visible_window "Save As"
focus_window "Save As"
xdotool type --delay "$typing_delay_ms" photo72.bmp
xdotool key Return
wait_for "the saved file" test -s "$work/photo72.bmp"
wait_for "the save dialog to close" bash -c "! xdotool search --onlyvisible --name '^Save As\$'"
kill -0 "$program_pid" 2> /dev/null || fail "the program ended on its own"

[ "$(stat -c %s "$work/photo.bmp")" -eq "$(stat -c %s "$work/photo72.bmp")" ] ||
    fail "the saved file has another size"
# cmp -l numbers bytes from 1.
while read -r position _ _; do
    offset=$((position - 1))
    if [ "$offset" -lt "$x_resolution_offset" ] || [ "$offset" -gt "$fields_end_offset" ]; then
        fail "byte $offset changed outside the resolution fields"
    fi
done < <(cmp -l "$work/photo.bmp" "$work/photo72.bmp" || true)
read -r x_pels y_pels < <(od -A n -t u4 -j "$x_resolution_offset" -N 8 "$work/photo72.bmp")
[ "$x_pels" -eq "$pels_per_meter_72_dpi" ] || fail "biXPelsPerMeter is $x_pels"
[ "$y_pels" -eq "$pels_per_meter_72_dpi" ] || fail "biYPelsPerMeter is $y_pels"

mkdir -p "$output_folder"
focus_window Form1
import -window root -crop "$stored_outer_geometry" +repage "png:$output_folder/window.png" ||
    fail "cannot take the screenshot"

# Closing the window ends the program, normally.
xdotool key alt+F4
deadline=$((SECONDS + wait_seconds))
while kill -0 "$program_pid" 2> /dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the program did not end when its window closed"
    sleep "$poll_seconds"
done
status=0
wait "$program_pid" || status=$?
program_pid=""
[ "$status" -eq 0 ] || fail "the program ended with status $status"
echo "PASS: window at $stored_outer_geometry; saved at 72 dpi, only bytes 38-45 differ;" \
    "closing ended the program; screenshot $output_folder/window.png"
