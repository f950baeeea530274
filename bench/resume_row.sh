# Sourced by bench/ftp_bench.sh --resume: one upload and one download of a random file of
# size_mib MiB by the storage client, through the tests' fault relay on 127.0.0.2, uncut and
# then with the data connection reset halfway, and curl's uncut run through the same relay as
# the peer. Prints the median time of each over `rounds`, the most data bytes that crossed the
# relay beyond the file's, and how many retries ours needed. The caller sets `build`, `work`,
# `size_mib` and `rounds` and has sourced vsftpd_env.sh and bench_build.sh.

resume_row() {
    bench_build "$build" resume_bench
    local rb="$PWD/$build/bench/resume_bench"
    # A small passive range: the relay listens on every port of it.
    local low=47900 high=47999
    start_vsftpd "$work/root" "pasv_min_port=$low
pasv_max_port=$high"
    mkdir -p "$work/root/bench" "$work/settings"
    chmod 777 "$work/root/bench"
    printf '[SERVER]\nport=%s\nhost=127.0.0.2\npassive=1\nbinary=1\ntimeout=30\nretries=5\n' \
        "$port" >"$work/settings/serv.ini"
    export VAULTRY_SETTINGS_DIR="$work/settings" QT_QPA_PLATFORM=offscreen

    echo "making a ${size_mib} MiB random file"
    head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/source.bin"
    local bytes half
    bytes=$(stat -c %s "$work/source.bin")
    half=$((bytes / 2))
    local url="ftp://127.0.0.2:$port/bench"
    local curl_opts=(-s -q --noproxy '*' --ftp-skip-pasv-ip --user "$user:$password")

    # relayed FAULT... -- COMMAND...: COMMAND through a fresh relay (FAULT: none, or up|down
    # BYTES); sets `out` to COMMAND's output, `secs` to its wall time and `up`, `down`,
    # `fired` to the relay's count.
    relayed() {
        local fault=()
        while [[ $1 != -- ]]; do
            [[ $1 != none ]] && fault+=("$1")
            shift
        done
        shift
        "$rb" relay "$port" "$low" "$high" "${fault[@]}" >"$work/relay.out" &
        local relay_pid=$!
        for _ in $(seq 100); do
            grep -q ready "$work/relay.out" 2>/dev/null && break
            sleep 0.05
        done
        sync
        local start end
        start=$(date +%s.%N)
        # In the work folder: the storage client leaves its copy of the listing there.
        out=$(cd "$work" && "$@")
        end=$(date +%s.%N)
        secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
        kill -TERM "$relay_pid"
        wait "$relay_pid"
        read -r up down fired < <(tail -1 "$work/relay.out")
    }
    same() { cmp -s "$work/source.bin" "$1" || { echo "$2 differs from the source" >&2; exit 1; }; }
    median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
    extra() { awk -v s="$1" -v b="$bytes" 'BEGIN { printf "%+d B", s - b }'; }

    # Each run: its time, and the data bytes of its direction that crossed the relay (the most
    # of all rounds). Dirty pages are written back before each (relayed syncs), and the order
    # stays the same in every round.
    local -A times=() most=() retries=()
    run() { # NAME DIRECTION -- COMMAND...
        local name=$1 dir=$2
        shift 2
        relayed "$@"
        times[$name]+="$secs "
        local moved=$up
        [[ $dir == down ]] && moved=$down
        ((moved > ${most[$name]:-0})) && most[$name]=$moved
        [[ $name == ours_* ]] && retries[$name]=${out#* }
        return 0
    }
    for round in $(seq "$rounds"); do
        rm -f "$work/root/bench/ours.ulb"
        run ours_put up none -- "$rb" put "$user" "$password" bench "$work/source.bin" ours.ulb
        same "$work/root/bench/ours.ulb" "uncut upload"
        rm -f "$work/root/bench/ours.ulb"
        run ours_put_cut up up "$half" -- "$rb" put "$user" "$password" bench "$work/source.bin" ours.ulb
        same "$work/root/bench/ours.ulb" "resumed upload"
        run curl_put up none -- curl "${curl_opts[@]}" -T "$work/source.bin" "$url/curl.bin"
        same "$work/root/bench/curl.bin" "curl's upload"
        rm -f "$work/down.bin"
        run ours_get down none -- "$rb" get "$user" "$password" bench "$work/down.bin" ours.ulb
        same "$work/down.bin" "uncut download"
        rm -f "$work/down.bin"
        run ours_get_cut down down "$half" -- "$rb" get "$user" "$password" bench "$work/down.bin" ours.ulb
        same "$work/down.bin" "resumed download"
        rm -f "$work/down.bin"
        run curl_get down none -- curl "${curl_opts[@]}" -o "$work/down.bin" "$url/curl.bin"
        same "$work/down.bin" "curl's download"
        echo "round $round done"
    done
    echo "file ${size_mib} MiB through the relay, ${rounds} rounds, median seconds; data bytes over all data connections, beyond the file"
    for name in ours_put ours_put_cut curl_put ours_get ours_get_cut curl_get; do
        local m
        m=$(tr ' ' '\n' <<<"${times[$name]}" | grep . | median)
        printf '%-13s %6.2f s  %s%s\n' "$name" "$m" "$(extra "${most[$name]}")" \
            "${retries[$name]:+, ${retries[$name]} retries}"
    done
}
