# Sourced by scripts that let xdotool play the user of the program on an X display (the demo
# and the window benchmark). Window ids go to standard output; nothing here ends the caller.
# Every wait is for a condition (a window, a title, a file, a settled picture) with a deadline,
# never for a fixed time: X delivers the clicks and keys in order, so a step needs only what it
# acts on to be there.

# The id of the visible window whose title matches, or nothing (xdotool fails when none
# matches, which is no error here).
window() { { xdotool search --onlyvisible --name "$1" 2>/dev/null || true; } | head -n1; }

# wait_for SECONDS WHAT COMMAND...: polls until COMMAND succeeds; after SECONDS says that WHAT
# did not happen and fails.
wait_for() {
    local limit=$1 what=$2
    shift 2
    local deadline=$((SECONDS + limit))
    until "$@"; do
        if ((SECONDS >= deadline)); then
            echo "Waited ${limit} s in vain for: $what" >&2
            return 1
        fi
        sleep 0.1
    done
}

# wait_window TITLE [SECONDS]: the window's id once it shows, with the keyboard focus; fails
# after SECONDS (default 30).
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
    # --sync returns once the focus is there, so keys sent next reach this window.
    timeout 10 xdotool windowfocus --sync "$w" 2>/dev/null || true
    echo "$w"
}

gone() { [[ -z "$(window "$1")" ]]; }

# wait_gone TITLE [SECONDS]: until no visible window has that title (default 60 s).
wait_gone() { wait_for "${2:-60}" "window '$1' to close" gone "$1"; }

# settled WINDOW [SECONDS]: until two pictures of the window in a row are alike, so that a
# screenshot shows what the program has painted. A window that keeps changing (a progress bar)
# is left as it is after SECONDS (default 10); that is no failure.
settled() {
    local last="" now deadline=$((SECONDS + ${2:-10}))
    while ((SECONDS < deadline)); do
        now=$(import -window "$1" rgb:- 2>/dev/null | md5sum)
        [[ "$now" == "$last" ]] && return 0
        last=$now
    done
    return 0
}

# click_at WINDOW X Y: a click at (X, Y) inside the window.
click_at() { xdotool mousemove --window "$1" "$2" "$3" click 1; }

# click_until_window WINDOW X Y TITLE [SECONDS]: clicks at (X, Y) until a window TITLE shows,
# and prints its id. For a button that the program enables at a moment no window or file
# shows: a click that lands while it is still disabled is simply made again. Once the window
# TITLE is modal, a further click cannot reach the button.
click_until_window() {
    local deadline=$((SECONDS + ${5:-30})) w
    while ((SECONDS < deadline)); do
        click_at "$1" "$2" "$3"
        if w=$(wait_window "$4" 2 2>/dev/null); then
            echo "$w"
            return 0
        fi
    done
    echo "No window '$4' appeared after clicks at ($2, $3)." >&2
    return 1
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
