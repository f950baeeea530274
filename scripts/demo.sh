#!/usr/bin/env bash
# Builds the program and runs a real backup of a small sample folder against a local demo
# service (the reference login service and an FTP server on 127.0.0.1).
#
#   bash scripts/demo.sh            backup
#   bash scripts/demo.sh --restore  backup, then restore it into a fresh folder
#   bash scripts/demo.sh --restore --screenshots-to docs/screenshots
#                                   also keep trimmed copies of the screenshots there
#   bash scripts/demo.sh --program /usr/bin/vaultry
#                                   run that program (an installed one) instead of building;
#                                   its serv.ini goes into the user's configuration folder
#
# With a display ($DISPLAY set) you log in and press the buttons yourself; the credentials are
# printed. Without one, the same run happens under Xvfb and xdotool plays the user, saving a
# screenshot of every step into a folder it prints.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

restore=0
keep=""
program=""
while (($#)); do
    case "$1" in
    --restore) restore=1 ;;
    --program)
        program=$2
        shift
        ;;
    --screenshots-to)
        keep=$(mkdir -p "$2" && cd "$2" && pwd)
        shift
        ;;
    *) echo "usage: $0 [--restore] [--screenshots-to DIR] [--program PATH]" >&2; exit 2 ;;
    esac
    shift
done

bash scripts/install-deps.sh
if [ -n "$program" ]; then
    exe=$program
else
    build=build-demo
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTRY_TESTS=OFF >/dev/null
    cmake --build "$build" --target vaultry -j"$(nproc)"
    exe="$repo/$build/src/vaultry"
fi

run=$(mktemp -d "${TMPDIR:-/tmp}/vaultry-demo.XXXXXX")
shots="$run/screenshots"
mkdir -p "$shots" "$run/work" "$run/data" "$run/restored"

pids=()
xvfb_display=""
cleanup() {
    local status=$?
    # A run under Xvfb that fails leaves a picture of the screen as it was: often a message box.
    if ((status)) && [ -n "$xvfb_display" ]; then
        DISPLAY=$xvfb_display import -window root "$shots/failure.png" 2>/dev/null &&
            echo "The screen when the demo failed: $shots/failure.png" >&2
    fi
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

# Polls until a command succeeds or the time (seconds) runs out.
wait_until() {
    local limit=$1
    shift
    local deadline=$((SECONDS + limit))
    until "$@"; do
        if ((SECONDS >= deadline)); then
            return 1
        fi
        sleep 0.2
    done
}

# ---- the local service ----
/usr/bin/python3 service/demo_service.py "$run/service" >"$run/service.out" 2>"$run/service.err" &
pids+=($!)
if ! wait_until 30 grep -q '^ready$' "$run/service.out"; then
    echo "The demo service did not start:" >&2
    cat "$run/service.err" >&2
    exit 1
fi
field() { awk -v k="$1" '$1 == k { print $2 }' "$run/service.out"; }
login_host=$(field login)
ftp_host=$(field ftp)
user=$(field user)
password=$(field password)
ftproot=$(field ftproot)

# serv.ini lies beside the executable we built; an installed program reads the one in the
# user's configuration folder, here a folder of this run.
if [ -n "$program" ]; then
    unset VAULTRY_SETTINGS_DIR
    export XDG_CONFIG_HOME="$run/config"
    settings="$XDG_CONFIG_HOME/vaultry/serv.ini"
else
    settings="$repo/$build/src/serv.ini"
fi
mkdir -p "$(dirname "$settings")"
cat >"$settings" <<EOF
[SERVER]
port=${ftp_host#*:}
host=${ftp_host%%:*}
passive=1
binary=1
timeout=60
EOF
export VAULTRY_LOGIN_HOST=$login_host

# ---- a small sample data folder ----
printf 'Customer ledger\n2026-12-01;Invoice 1001;250.00\n' >"$run/data/ledger.csv"
printf '[settings]\ntheme=dark\n' >"$run/data/settings.ini"
head -c 200000 /dev/urandom >"$run/data/records.dat"
printf 'left out of the backup\n' >"$run/data/old.bak"
backup=demo-backup

cat <<EOF

Demo service on 127.0.0.1 (login $login_host, FTP $ftp_host)
  user name: $user
  password:  $password
Data folder:    $run/data
Backups land in $ftproot

EOF

if [ -n "${DISPLAY:-}" ]; then
    echo "Log in with the credentials above, accept the name, press 'Send File to Server', then Go."
    (cd "$run/work" && "$exe" to "$run/data" "$backup")
    if ((restore)); then
        echo "Now the restore: log in, choose $backup.ulb, Next, Download, Restore to..."
        (cd "$run/work" && "$exe" from "$run/restored")
    fi
else
    # ---- no display: Xvfb, with xdotool as the user ----
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$run/display" 2>"$run/xvfb.log" &
    pids+=($!)
    wait_until 20 test -s "$run/display" || { echo "Xvfb did not start" >&2; exit 1; }
    export DISPLAY=":$(head -n1 "$run/display")"
    xvfb_display=$DISPLAY
    echo "Running under Xvfb on $DISPLAY; screenshots go to $shots"

    step=0
    source scripts/xdo_user.sh
    # shot LABEL [WINDOW]: the whole screen, or one window, once its picture has settled.
    shot() {
        step=$((step + 1))
        local file
        file="$shots/$(printf '%02d' "$step")-$1.png"
        settled "${2:-root}"
        import -window "${2:-root}" "$file"
        echo "  screenshot: $file"
        if [ -n "$keep" ]; then
            convert "$file" -trim +repage "$keep/$1.png"
        fi
    }
    log_in() {
        type_login "$user" "$password"
        shot "$1-login"
        press_login_ok
    }
    answer_box() {
        local w
        w=$(wait_window '^Vaultry 1.0$' "${2:-60}")
        shot "$1"
        xdotool key Return
    }
    program_ended() { ! kill -0 "$app" 2>/dev/null; }

    (cd "$run/work" && exec "$exe" to "$run/data" "$backup") &
    app=$!
    pids+=($app)
    log_in backup
    screen=$(wait_window 'Send File to Server')
    wait_gone '^Connecting...$' 60
    # After connecting, the screen lists again and reads the account's limit into limit.txt
    # before it enables Send; a click that comes before that is made again.
    wait_for 60 "the limit file" test -s "$run/work/limit.txt"
    shot backup-screen
    zip=$(click_until_window "$screen" 105 62 '^Backup Progress$') # Send File to Server
    shot archive-window "$zip"
    click_at "$zip" 309 208 # Go
    answer_box upload-complete 120
    wait_for 30 "the program to end" program_ended || echo "The program did not end." >&2

    if ((restore)); then
        (cd "$run/work" && exec "$exe" from "$run/restored") &
        app=$!
        pids+=($app)
        log_in restore
        screen=$(wait_window 'Get File From Server')
        # The list is filled before the connecting notice goes.
        wait_gone '^Connecting...$' 60
        click_at "$screen" 100 45 # the first row
        shot restore-page1-choose
        click_at "$screen" 228 345 # Next
        shot restore-page2-download
        click_at "$screen" 315 335 # Download
        # The download has ended when the whole backup lies in the program's work folder and
        # the window's own title, which the percentage replaces during the transfer, is back.
        downloaded() {
            local f
            f=$(ls "$run"/work/vaultry-work-*/"$backup.ulb" 2>/dev/null | head -n1)
            [[ -n "$f" && $(stat -c %s "$f") -eq $(stat -c %s "$ftproot/$backup.ulb") &&
                -z "$(window '^Complete')" ]]
        }
        wait_for 120 "the download" downloaded
        shot restore-page3-restore
        zip=$(click_until_window "$screen" 227 168 '^Restore Progress$') # Restore to current data directory
        shot restore-archive-window "$zip"
        click_at "$zip" 309 208 # Go
        answer_box restore-complete 120
        wait_for 30 "the program to end" program_ended || echo "The program did not end." >&2
    fi
fi

# ---- outcome ----
echo
if [ -f "$ftproot/$backup.ulb" ]; then
    echo "Backup done: $ftproot/$backup.ulb ($(stat -c %s "$ftproot/$backup.ulb") bytes)"
    echo "Local archive left behind: $([ -e "$run/work/$backup.ulb" ] && echo yes || echo no)"
    7z l -p"$password" "$ftproot/$backup.ulb" | awk '/^-----/{f=!f; next} f {print "  in the backup: " $NF}'
else
    echo "No backup arrived in $ftproot."
    exit 1
fi
if ((restore)); then
    # Every file the backup took, byte for byte; the excluded kind stays out.
    restored_ok=1
    for f in ledger.csv settings.ini records.dat; do
        if ! cmp -s "$run/data/$f" "$run/restored/$f"; then
            echo "Restore: $f differs from the data folder's or is missing."
            restored_ok=0
        fi
    done
    if [ -e "$run/restored/old.bak" ]; then
        echo "Restore: old.bak came back, but the backup should have left it out."
        restored_ok=0
    fi
    if ((restored_ok)); then
        echo "Restore done: the files in $run/restored match the data folder."
    else
        echo "Restore did not reproduce the data folder in $run/restored."
        exit 1
    fi
fi
[ -d "$shots" ] && [ -n "$(ls -A "$shots")" ] && echo "Screenshots: $shots"
echo "Working folder: $run"
