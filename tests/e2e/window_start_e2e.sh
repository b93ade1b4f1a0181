#!/usr/bin/env bash
# How the window program starts and ends outside the ordinary run: without a display it says so
# and exits 1 (never SIGABRT), with or without arguments; at QT_SCALE_FACTOR=2 on a 1200x800
# screen its window lies inside the screen; SIGTERM, SIGINT or SIGHUP with the open dialog shown
# end it by that signal and leave no settings folder in the temporary folder.
#
# Usage: window_start_e2e.sh PROGRAM
set -Eeuo pipefail

program=$(realpath "$1")
program_name=$(basename "$program")

# shellcheck source=x_session.sh
source "$(dirname "$0")/x_session.sh"

# The program's settings folders (bmpdpi-XXXXXX) in that temporary folder, one a line.
settings_folders() {
    find "$1" -mindepth 1 -maxdepth 1 -type d -name "$program_name-*"
}

has_settings_folder() {
    [ -n "$(settings_folders "$1")" ]
}

program_ended() {
    ! kill -0 "$program_pid" 2> /dev/null
}

# Waits for the program to end and sets status to its exit status.
wait_for_program_end() {
    wait_for "the program to end" program_ended
    status=0
    wait "$program_pid" || status=$?
    program_pid=""
}

# Starts the program in the work folder with a temporary folder of its own and the environment
# assignments given. A background job of a script starts with SIGINT ignored, which the program
# keeps; env gives it back its default, as a program started from a terminal has it.
start_program() {
    local temporary=$1
    shift
    mkdir -p "$temporary"
    (cd "$work" && exec env --default-signal=INT,HUP,TERM TMPDIR="$temporary" "$@" "$program") \
        > "$work/program.log" 2>&1 &
    program_pid=$!
}

# Without a display: the environment unsets, the arguments (the program reads none).
no_display_cases=(
    "no display variable|-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM|"
    "no display variable, --version|-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM|--version"
    "X11 asked for without a display|-u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb|"
)
for case in "${no_display_cases[@]}"; do
    IFS='|' read -r name environment arguments <<< "$case"
    temporary="$work/tmp-no-display"
    mkdir -p "$temporary"
    status=0
    # shellcheck disable=SC2086 # the environment and arguments are lists of words
    env $environment TMPDIR="$temporary" "$program" $arguments > "$work/program.log" 2>&1 ||
        status=$?
    [ "$status" -eq 1 ] || fail "$name: exit status $status, not 1"
    grep -q "^$program_name: no display could be opened" "$work/program.log" ||
        fail "$name: the program did not say that no display could be opened"
    ! has_settings_folder "$temporary" || fail "$name: a settings folder stayed"
done

start_x_session 1200x800

# At twice the size, the stored position (247, 130) would put the right edge at 1298 pixels.
readonly screen_width=1200 screen_height=800
start_program "$work/tmp-scaled" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=2
form=$(window_named Form1)
wait_for "the window's frame" frame_known "$form"
# The window takes its stored outer size, twice 402 x 261, once the frame is known; the frame's
# extents, halved into the window's own pixels and rounded, may take a pixel or two off.
readonly scaled_width=804 scaled_height=522 rounding=3
near() {
    [ "$1" -ge $(($2 - rounding)) ] && [ "$1" -le $(($2 + rounding)) ]
}
has_the_scaled_outer_size() {
    outer=$(outer_geometry "$form")
    IFS='x+' read -r width height left top <<< "$outer"
    near "$width" "$scaled_width" && near "$height" "$scaled_height"
}
wait_for "the window's outer size ${scaled_width}x$scaled_height" has_the_scaled_outer_size
IFS='x+' read -r width height left top <<< "$outer"
[ "$left" -ge 0 ] && [ "$top" -ge 0 ] && [ $((left + width)) -le "$screen_width" ] &&
    [ $((top + height)) -le "$screen_height" ] ||
    fail "at QT_SCALE_FACTOR=2 the window is at $outer, not inside ${screen_width}x$screen_height"
stop "$program_pid"
program_pid=""

for signal in TERM INT HUP; do
    temporary="$work/tmp-$signal"
    start_program "$temporary" QT_QPA_PLATFORM=xcb
    focus_window Form1
    bounded xdotool key space
    wait_for "the open dialog" has_visible_window Open
    has_settings_folder "$temporary" || fail "SIG$signal: no settings folder while the program runs"
    kill -s "$signal" "$program_pid"
    wait_for_program_end
    [ "$status" -eq $((128 + $(kill -l "$signal"))) ] ||
        fail "SIG$signal: exit status $status, not that of the signal"
    leftover=$(settings_folders "$temporary")
    [ -z "$leftover" ] || fail "SIG$signal left $leftover: $(ls -A "$leftover")"
done

echo "PASS: without a display exit 1 with a sentence (${#no_display_cases[@]} cases); at" \
    "QT_SCALE_FACTOR=2 the window at $outer inside ${screen_width}x$screen_height; SIGTERM," \
    "SIGINT and SIGHUP with the open dialog shown left no settings folder"
