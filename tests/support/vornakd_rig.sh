# shellcheck shell=bash
# Sourced by the checks that run vornakd against emulated devices: a scratch
# directory made the current one, the processes started there ended (the
# last started first: a daemon before its devices, so that it never opens a
# pty that another test gets after the device's) and the directory removed
# at exit, waits, the key list, vornak_emu under a stable name, and vornakd.
#   source vornakd_rig.sh NAME VORNAK_EMU VORNAKD
# Provides: $work; fail MESSAGE (NAME: MESSAGE, then the last lines of each
# file of $work named in rig_logs); wait_for; rig_keep PID; rig_key_list;
# rig_emulator; rig_vornakd. The last two set $rig_pid (and rig_emulator
# $rig_port).
rig_name="$1"; rig_emu="$(realpath "$2")"; rig_daemon="$(realpath "$3")"
work="$(mktemp -d)"
rig_pids=()
rig_logs=()
rig_stop() {
    local i
    for ((i = ${#rig_pids[@]} - 1; i >= 0; i--)); do
        kill "${rig_pids[i]}" 2>/dev/null || true
        wait "${rig_pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap rig_stop EXIT
cd "$work" || exit 1
fail() {
    echo "$rig_name: $*" >&2
    local log
    for log in "${rig_logs[@]}"; do [[ -f "$work/$log" ]] && tail -20 "$work/$log" >&2; done
    exit 1
}
# wait_for SECONDS COMMAND...: true once COMMAND succeeds.
wait_for() {
    local limit=$(( $1 * 20 )); shift
    for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.05; done
    return 1
}
# rig_keep PID...: processes started by the check itself, ended at exit too.
rig_keep() { rig_pids+=("$@"); }
# rig_key_list SERIAL KEY [SERIAL KEY]...: vnak_list.txt, owner only.
rig_key_list() {
    : > vnak_list.txt
    chmod 600 vnak_list.txt
    while (( $# >= 2 )); do printf '%s %s\n' "$1" "$2" >> vnak_list.txt; shift 2; done
}
# rig_emulator NAME ARGS...: vornak_emu --stable-name ARGS, its port in
# NAME.port and $rig_port, its messages in NAME.err; fails the check when it
# names no port within 10 s.
rig_emulator() {
    local name="$1"; shift
    "$rig_emu" --stable-name "$@" > "$name.port" 2> "$name.err" &
    rig_pid=$!
    rig_pids+=("$rig_pid")
    wait_for 10 test -s "$name.port" || fail "the emulator $name did not start: $(cat "$name.err")"
    rig_port="$(head -1 "$name.port")"
}
# rig_vornakd NAME READY ARGS...: vornakd ARGS (VORNAK_PORTS and the rest
# from the environment), its standard error in NAME.err; true once the socket
# READY exists, false when the daemon ended first or after 30 s.
rig_vornakd() {
    local name="$1" ready="$2"; shift 2
    "$rig_daemon" "$@" < /dev/null 2> "$work/$name.err" &
    rig_pid=$!
    rig_pids+=("$rig_pid")
    for _ in $(seq 600); do
        [[ -S "$ready" ]] && return 0
        if ! kill -0 "$rig_pid" 2>/dev/null; then
            wait "$rig_pid" 2>/dev/null || true
            unset 'rig_pids[-1]'
            return 1
        fi
        sleep 0.05
    done
    return 1
}
