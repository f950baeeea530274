# shellcheck shell=bash disable=SC2154 # $work and pids belong to the sourcing script
# Sourced by the benchmarks that drive the program's windows. Both functions need $work (a
# folder of the run's own) and add what they start to the caller's pids array, which the
# caller's trap stops.
#
# start_login_service LOGIN_USER LOGIN_PASSWORD FTP_USER FTP_PASSWORD: the reference login
# service on 127.0.0.1, on a free port, accepting the one user; exports VAULTRY_LOGIN_HOST.
start_login_service() {
    local digest
    digest=$(printf '%s' "$2" | sha1sum | cut -c1-40)
    printf '%s\t%s\t%s\t%s\t12\n' "$1" "$digest" "$3" "$4" >"$work/users"
    /usr/bin/python3 service/login_service.py "$work/users" --port 0 >"$work/login.out" &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q '^listening on' "$work/login.out" 2>/dev/null && break
        sleep 0.1
    done
    VAULTRY_LOGIN_HOST="127.0.0.1:$(awk '{ print $3 }' "$work/login.out")"
    export VAULTRY_LOGIN_HOST
}

# start_xvfb: an X server on a free display, for the program's windows; exports DISPLAY and
# leaves the server's pid in xvfb.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    xvfb=$!
    pids+=("$xvfb")
    for _ in $(seq 100); do
        [[ -s "$work/display" ]] && break
        sleep 0.1
    done
    DISPLAY=":$(head -n1 "$work/display")"
    export DISPLAY
}
