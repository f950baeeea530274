# Sourced by the FTP benchmarks: a vsftpd of our own on 127.0.0.1 with a fresh configuration,
# or on VSFTPD_HOST inside the network namespace VSFTPD_NETNS when both are set. It needs
# root: vsftpd logs in a system user, vaultryftp unless VSFTPD_USER names another,
# which is created here if missing and given the password below (or VSFTPD_PASSWORD). The
# tests' vsftpd uses vaultryftp with the same password, so both may run at once. The caller
# sets `work` (a fresh directory, removed on exit) and calls start_vsftpd ROOT [EXTRA_CONF];
# afterwards `port`, `user` and `password` are set. Needs `set -euo pipefail` in the caller.

if [[ $(id -u) -ne 0 ]]; then
    echo "$(basename "$0") runs vsftpd and needs root" >&2
    exit 1
fi

user=${VSFTPD_USER:-vaultryftp}
password=${VSFTPD_PASSWORD:-Vaultry-Test-1}
vsftpd_host=${VSFTPD_HOST:-127.0.0.1}
vsftpd_netns=${VSFTPD_NETNS:-}
vsftpd_pid=""

stop_vsftpd() {
    if [[ -n "$vsftpd_pid" ]]; then
        kill "$vsftpd_pid" 2>/dev/null || true
        wait "$vsftpd_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}

# start_vsftpd ROOT [EXTRA_CONF]: ROOT is every login's directory; EXTRA_CONF lines are added.
start_vsftpd() {
    local root=$1 extra=${2:-}
    trap stop_vsftpd EXIT
    chmod 755 "$work" # vsftpd works as its own user below it
    getent passwd "$user" >/dev/null || useradd -M -d /tmp -s /bin/bash "$user"
    echo "$user:$password" | chpasswd
    mkdir -p "$root" "$work/empty"
    chmod 777 "$root"
    chmod 755 "$work/empty"
    port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    cat >"$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=$vsftpd_host
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
chroot_local_user=YES
allow_writeable_chroot=YES
local_root=$root
secure_chroot_dir=$work/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
delay_failed_login=0
pasv_enable=YES
pasv_address=$vsftpd_host
pasv_min_port=47000
pasv_max_port=47999
pam_service_name=vsftpd
xferlog_enable=NO
$extra
CONF
    # `ip netns exec` enters the namespace and becomes vsftpd, so the pid is the server's.
    ${vsftpd_netns:+ip netns exec "$vsftpd_netns"} /usr/sbin/vsftpd "$work/vsftpd.conf" &
    vsftpd_pid=$!
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/$vsftpd_host/$port") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "vsftpd did not start on port $port" >&2
    return 1
}
