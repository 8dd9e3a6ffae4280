# shellcheck shell=bash disable=SC2034  # the globals set here are read by the service files
# Helpers shared by scripts/services and the per-service start functions.
# Sourced, not run.

test_user=tavolk-test
loopback=127.0.0.1

# Ports each service needs, by the variable names its start function reads.
declare -A port_variables_of=(
    [postgres]="pg_port pg_nossl_port"
    [ssh]="ssh_port"
    [mariadb]="mariadb_port mariadb_nossl_port"
    [redis]="redis_port redis_tls_port redis_renamed_port"
    [clickhouse]="clickhouse_http_port clickhouse_https_port clickhouse_tcp_port"
)

die() {
    echo "services: $*" >&2
    exit 1
}

# Every path we export is written unquoted into services.env, so that C++ tests can
# read it with a plain split; that holds only for folder names without shell syntax.
set_services_dir() {
    [[ "$1" =~ ^[A-Za-z0-9._/+-]+$ ]] || die "DIR '$1' may hold only letters, digits and ._/+-"
    mkdir -p "$1"
    services_dir="$(cd "$1" && pwd)"
    run_dir="$services_dir/run"
    # A command prefix rather than a function, so that setsid can run it.
    as_test_user=(setpriv --reuid="$test_user" --regid="$test_user" --init-groups
        env HOME="$services_dir" USER="$test_user" LOGNAME="$test_user")
}

export_line() {
    printf 'export %s=%s\n' "$1" "$2"
}

# Writes the variables of one service; a job's own file, since the jobs run at once.
export_to() {
    local env_file="$1"
    shift
    while (($# >= 2)); do
        export_line "$1" "$2" >>"$env_file"
        shift 2
    done
}

# Passwords are new on every start: the SSH test users are real accounts on this
# machine, and a fixed password would be a standing way in.
random_secret() {
    openssl rand -hex 12
}

ensure_system_users() {
    if ! id -u "$test_user" >/dev/null 2>&1; then
        useradd --system --user-group --no-create-home --home-dir /nonexistent \
            --shell /usr/sbin/nologin --comment "Tavolk test servers" "$test_user"
    fi
    if [[ " $* " == *" ssh "* ]]; then
        ensure_ssh_users
    fi
}

# Ports are drawn below the kernel's ephemeral range, so outgoing connections made
# while the tests run cannot take one between our choice and the server's bind.
reserve_ports() {
    local ephemeral_low
    ephemeral_low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
    local high=$((ephemeral_low - 1))
    local low=$((high - 12000 > 1024 ? high - 12000 : 1024))

    # Every port bound on this machine, in any state, from the kernel's socket tables.
    local -A taken=()
    local port _ local_address
    while read -r _ local_address _; do
        [[ "$local_address" == *:* ]] || continue
        taken[$((16#${local_address##*:}))]=1
    done < <(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null)

    local service variable
    for service in "$@"; do
        for variable in ${port_variables_of[$service]}; do
            while :; do
                port=$((low + (RANDOM * 32768 + RANDOM) % (high - low + 1)))
                [[ -z "${taken[$port]:-}" ]] && break
            done
            taken[$port]=1
            printf -v "$variable" '%s' "$port"
        done
    done
}

# The start time from /proc tells a process of ours from a later one that was given the
# same id, so that stop never signals a stranger. A zombie counts as gone: our servers'
# parent is init once start has returned, and init may take a while to reap them.
process_start_time() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    [[ "$1" != Z && "$1" != X ]] || return 1
    echo "${20}"
}

record_process() {
    local name="$1" pid="$2" stop_signal="$3" start_time
    start_time=$(process_start_time "$pid") || return 0
    printf '%s %s %s %s\n' "$name" "$pid" "$start_time" "$stop_signal" >>"$run_dir/processes"
}

# Runs a server in the background in a session of its own, so that a Ctrl-C meant for
# the test run reaches our stop instead of killing servers mid-way, and records it.
# Pass the server's own log: what it prints before its logging is set up (a bad
# configuration, a port in use) then lands in the same file that a failure shows.
launch() {
    local name="$1" stop_signal="$2" log="$3"
    shift 3
    setsid "$@" </dev/null >>"$log" 2>&1 &
    launched_pid=$!
    record_process "$name" "$launched_pid" "$stop_signal"
}

# For servers that open their log themselves, as the test user, while launch appends to it.
create_log_for_test_user() {
    install -o "$test_user" -g "$test_user" -m 0640 /dev/null "$1"
}

process_alive() {
    [[ "$(process_start_time "$1" 2>/dev/null)" == "$2" ]]
}

# Prints why a service failed with the end of its own log, and fails the start job.
service_failed() {
    local what="$1" log="$2"
    echo "$what"
    if [[ -s "$log" ]]; then
        echo "--- last lines of $log ---"
        tail -n 60 "$log"
    fi
    return 1
}

port_accepts() {
    (exec 3<>"/dev/tcp/$loopback/$1") 2>/dev/null
}

# Polls CHECK until it succeeds, failing at once with the log when the server exits.
wait_until_ready() {
    local name="$1" pid="$2" log="$3" timeout="$4"
    shift 4
    local deadline=$((SECONDS + timeout))
    until "$@" >/dev/null 2>&1; do
        process_start_time "$pid" >/dev/null || service_failed "$name exited while starting" "$log" || return 1
        ((SECONDS < deadline)) || service_failed "$name was not ready within ${timeout} s" "$log" || return 1
        sleep 0.05
    done
}

wait_until_listening() {
    local name="$1" pid="$2" port="$3" log="$4"
    wait_until_ready "$name" "$pid" "$log" 60 port_accepts "$port"
}

descendants_of() {
    ps -e -o pid=,ppid= | awk -v root="$1" '
        { parent[$1] = $2 }
        END {
            for (pid in parent) {
                for (p = parent[pid]; p > 1; p = parent[p]) {
                    if (p == root) { print pid; break }
                }
            }
        }'
}

# Stops every process that start recorded, whatever state start reached. sshd leaves a
# process per open connection behind when the listener ends, so children go too.
stop_services() {
    local records="$run_dir/processes"
    if [[ ! -f "$records" ]]; then
        remove_ssh_users
        return 0
    fi

    local -a mains=() others=()
    local name pid start_time stop_signal child
    while read -r name pid start_time stop_signal; do
        process_alive "$pid" "$start_time" || continue
        for child in $(descendants_of "$pid"); do
            others+=("$child:$(process_start_time "$child" || echo gone)")
        done
        mains+=("$pid:$start_time")
        kill -s "$stop_signal" "$pid" 2>/dev/null || true
    done <"$records"

    local deadline=$((SECONDS + 20)) entry any_left
    while :; do
        any_left=
        for entry in "${mains[@]}"; do
            process_alive "${entry%%:*}" "${entry#*:}" && any_left=1
        done
        [[ -z "$any_left" ]] && break
        if ((SECONDS >= deadline)); then
            echo "services: a server ignored its stop signal; killing it" >&2
            break
        fi
        sleep 0.1
    done

    for entry in "${others[@]}"; do
        process_alive "${entry%%:*}" "${entry#*:}" && { kill -TERM "${entry%%:*}" 2>/dev/null || true; }
    done
    sleep 0.2
    for entry in "${mains[@]}" "${others[@]}"; do
        process_alive "${entry%%:*}" "${entry#*:}" && { kill -KILL "${entry%%:*}" 2>/dev/null || true; }
    done
    mv "$records" "$records.stopped"
    # The folder's SSH accounts go with its sshd: nothing listens for them any more.
    remove_ssh_users
    return 0
}
