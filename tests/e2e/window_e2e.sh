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

readonly wait_seconds=20
readonly poll_seconds=0.1
readonly client_seconds=10 # bound of one X client call
readonly typing_delay_ms=20
readonly x_resolution_offset=38
readonly fields_end_offset=45 # last byte of biYPelsPerMeter
readonly pels_per_meter_72_dpi=2835
readonly stored_outer_geometry="402x261+247+130"

for tool in Xvfb openbox xdotool xdpyinfo xprop xwininfo import od cmp; do
    if ! command -v "$tool" > /dev/null; then
        echo "FAIL: $tool is missing; 'scripts/install-deps.sh test' installs it" >&2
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
# A command that fails where no check names the failure still says where the test stopped.
trap 'fail "line $LINENO: \"$BASH_COMMAND\" failed"' ERR

fail() {
    echo "FAIL: $*" >&2
    local log
    for log in xvfb openbox program; do
        if [ -s "$work/$log.log" ]; then
            echo "--- $log output:" >&2
            cat "$work/$log.log" >&2
        fi
    done
    exit 1
}

# Runs one X client call, which would hang with a stuck server, for at most client_seconds.
bounded() {
    timeout "$client_seconds" "$@"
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

# The first visible window of that name, or nothing. sed reads the whole list (head would close
# the pipe early and kill xdotool with SIGPIPE when there are two), and a search that finds
# nothing is not an error here: callers wait for a window or say that it is missing.
visible_window() {
    { bounded xdotool search --onlyvisible --name "^$1\$" 2> /dev/null || true; } | sed -n 1p
}

# True only when the search ran to its end and found no such window (xdotool's status 1).
window_gone() {
    local status=0
    bounded xdotool search --onlyvisible --name "^$1\$" > /dev/null 2>&1 || status=$?
    [ "$status" -eq 1 ]
}

has_visible_window() {
    [ -n "$(visible_window "$1")" ]
}

# The visible window of that name, waiting for it: on a busy machine a search can miss a window
# for a moment while the window tree changes (a dialog closing, the window manager reframing).
window_named() {
    local window="" deadline=$((SECONDS + wait_seconds))
    until window=$(visible_window "$1") && [ -n "$window" ]; do
        [ "$SECONDS" -lt "$deadline" ] || fail "no window \"$1\""
        sleep "$poll_seconds"
    done
    echo "$window"
}

# True when the X server gives the keyboard to that window: keys sent after this reach it, since
# the program reads its focus change before any key that follows in the server's event order.
has_keyboard_focus() {
    [ "$(bounded xdotool getwindowfocus -f 2> /dev/null)" = "$1" ]
}

# Makes the window of that name the active one and waits until it has the keyboard. The window
# manager names the active window a moment before or after it moves the keyboard focus, so both
# are waited for before a key is sent.
focus_window() {
    local window
    window=$(window_named "$1")
    timeout "$wait_seconds" xdotool windowactivate --sync "$window" ||
        fail "cannot activate \"$1\""
    wait_for "the keyboard focus on \"$1\"" has_keyboard_focus "$window"
}

window_manager_running() {
    bounded xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"
}

# The frame's outer geometry, WIDTHxHEIGHT+LEFT+TOP, from the client window and the frame
# extents that the window manager announces.
outer_geometry() {
    local window=$1 extents left right top bottom x y width height
    extents=$(bounded xprop -id "$window" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ' ')
    IFS=, read -r left right top bottom <<< "$extents"
    x=$(bounded xwininfo -id "$window" | sed -n 's/.*Absolute upper-left X: *//p')
    y=$(bounded xwininfo -id "$window" | sed -n 's/.*Absolute upper-left Y: *//p')
    width=$(bounded xwininfo -id "$window" | sed -n 's/.*Width: *//p')
    height=$(bounded xwininfo -id "$window" | sed -n 's/.*Height: *//p')
    echo "$((width + left + right))x$((height + top + bottom))+$((x - left))+$((y - top))"
}

frame_known() {
    bounded xprop -id "$1" _NET_FRAME_EXTENTS | grep -q "="
}

# Everything started here keeps its settings, caches and sockets inside the work folder, never
# in the user's home.
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/runtime"

# Xvfb picks a free display itself and writes its number once it accepts connections. Without
# -noreset it resets whenever its last client leaves, and refuses connections while it does: a
# client that came right after the xdpyinfo probe (the window manager) could then not connect.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset 3> "$work/display" \
    2> "$work/xvfb.log" &
xvfb_pid=$!
wait_for "the X server" test -s "$work/display"
export DISPLAY=":$(tr -d '[:space:]' < "$work/display")"
wait_for "the X server to answer" timeout "$client_seconds" xdpyinfo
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
