#!/usr/bin/env bash
# End-to-end test of the built program in a real X server with a window manager: checks the
# window's outer position and size, that a failed open shows an error box captioned with the
# program's name and the window goes on, opens a 96 dpi bitmap with "Open BMP", saves it with
# "Add/Save" under a new name, checks that only the resolution fields changed and both hold 2835
# pixels per metre (72 dpi), leaves a screenshot of the window, and closes the window, which must
# end the program.
#
# Usage: window_e2e.sh PROGRAM SOURCE_BMP OUTPUT_FOLDER
set -Eeuo pipefail

program=$(realpath "$1")
source_bmp=$(realpath "$2")
output_folder=$(realpath -m "$3")

readonly x_resolution_offset=38
readonly fields_end_offset=45 # last byte of biYPelsPerMeter
readonly pels_per_meter_72_dpi=2835
readonly stored_outer_geometry="402x261+247+130"

# shellcheck source=x_session.sh
source "$(dirname "$0")/x_session.sh"
start_x_session 800x600

# A copy of the source bitmap recorded at 96 dpi (3780 pixels per metre, C4 0E 00 00).
cp "$source_bmp" "$work/photo.bmp"
printf '\xc4\x0e\x00\x00\xc4\x0e\x00\x00' |
    dd of="$work/photo.bmp" bs=1 seek="$x_resolution_offset" conv=notrunc status=none

# The program's dialogs start in its working folder, so the names typed below are plain names.
(cd "$work" && exec env QT_QPA_PLATFORM=xcb "$program") > "$work/program.log" 2>&1 &
program_pid=$!
form=$(window_named Form1)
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

# "Open BMP" has the focus at the start. A name of no picture kind first: the error box is
# captioned with the program file's name, and the window goes on after it.
echo "not a picture" > "$work/notes.txt"
program_name=$(basename "$program")
focus_window Form1
bounded xdotool key space
wait_for "the open dialog" has_visible_window Open
focus_window Open
bounded xdotool type --delay "$typing_delay_ms" notes.txt
bounded xdotool key Return
wait_for "the error box" has_visible_window "$program_name"
focus_window "$program_name"
bounded xdotool key Return
wait_for "the error box to close" window_gone "$program_name"

focus_window Form1
bounded xdotool key space
wait_for "the open dialog" has_visible_window Open
focus_window Open
bounded xdotool type --delay "$typing_delay_ms" photo.bmp
bounded xdotool key Return
wait_for "the open dialog to close" window_gone "Open"

# Tab moves to "Add/Save".
focus_window Form1
bounded xdotool key Tab space
wait_for "the save dialog" has_visible_window "Save As"
focus_window "Save As"
bounded xdotool type --delay "$typing_delay_ms" photo72.bmp
bounded xdotool key Return
wait_for "the saved file" test -s "$work/photo72.bmp"
wait_for "the save dialog to close" window_gone "Save As"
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
bounded import -window root -crop "$stored_outer_geometry" +repage "png:$output_folder/window.png" ||
    fail "cannot take the screenshot"

# Closing the window ends the program, normally.
bounded xdotool key alt+F4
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
