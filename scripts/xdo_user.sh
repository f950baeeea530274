# Sourced by scripts that let xdotool play the user of the program on an X display (the demo
# and the window benchmark). Window ids go to standard output; nothing here ends the caller.
# XDO_PAINT_PAUSE: seconds wait_window leaves a window to paint once it shows (default 0.3;
# a benchmark timing the moment a window shows sets 0).

# The id of the visible window whose title matches, or nothing (xdotool fails when none
# matches, which is no error here).
window() { { xdotool search --onlyvisible --name "$1" 2>/dev/null || true; } | head -n1; }

# wait_window TITLE [SECONDS]: the window's id once it shows, focused; fails after SECONDS
# (default 30).
wait_window() {
    local w="" deadline=$((SECONDS + ${2:-30}))
    while [[ -z "$w" ]]; do
        if ((SECONDS >= deadline)); then
            echo "No window '$1' appeared." >&2
            return 1
        fi
        sleep 0.1
        w=$(window "$1")
    done
    xdotool windowfocus "$w" 2>/dev/null || true
    sleep "${XDO_PAINT_PAUSE:-0.3}"
    echo "$w"
}

gone() { [[ -z "$(window "$1")" ]]; }

# click_at WINDOW X Y: a click at (X, Y) inside the window.
click_at() {
    xdotool mousemove --window "$1" "$2" "$3" click 1
    sleep 0.2
}

# type_login USER PASSWORD: fills in the login dialog, whose id it leaves in login_window;
# press_login_ok then sends it.
type_login() {
    login_window=$(wait_window '^Login$') || return 1
    click_at "$login_window" 127 21 # user name
    xdotool type --delay 30 "$1"
    click_at "$login_window" 127 45 # password
    xdotool type --delay 30 "$2"
}
press_login_ok() { click_at "$login_window" 72 76; }
