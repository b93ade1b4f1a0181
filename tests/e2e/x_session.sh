# Sourced by the window's end-to-end tests: a real X server (Xvfb) with a window manager, and
# the helpers that drive the program's windows with xdotool. Every wait polls for a state, for at
# most wait_seconds, never for a time. The caller sets program_pid to the program it starts, so
# that the clean-up on exit ends it.
#
# Usage: source x_session.sh; start_x_session WIDTHxHEIGHT

readonly wait_seconds=20
readonly poll_seconds=0.1
readonly client_seconds=10 # bound of one X client call
readonly typing_delay_ms=20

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

# Starts the X server with one screen of that size, and the window manager, and points DISPLAY
# at them.
start_x_session() {
    # Everything started here keeps its settings, caches and sockets inside the work folder,
    # never in the user's home.
    mkdir -p "$work/home" "$work/runtime"
    chmod 700 "$work/runtime"
    export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
    export XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share"
    export XDG_RUNTIME_DIR="$work/runtime"

    # Xvfb picks a free display itself and writes its number once it accepts connections. Without
    # -noreset it resets whenever its last client leaves, and refuses connections while it does:
    # a client that came right after the xdpyinfo probe (the window manager) could then not
    # connect.
    Xvfb -displayfd 3 -screen 0 "${1}x24" -nolisten tcp -noreset 3> "$work/display" \
        2> "$work/xvfb.log" &
    xvfb_pid=$!
    wait_for "the X server" test -s "$work/display"
    export DISPLAY=":$(tr -d '[:space:]' < "$work/display")"
    wait_for "the X server to answer" timeout "$client_seconds" xdpyinfo
    openbox > "$work/openbox.log" 2>&1 &
    window_manager_pid=$!
    wait_for "the window manager" window_manager_running
}
