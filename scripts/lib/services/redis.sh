# shellcheck shell=bash disable=SC2154  # the globals come from scripts/services and common.sh
# Redis 7.0 for the redis engine tests: a plain port and a TLS port, both behind ACL
# users, DEBUG enabled for the tests' digest oracle; and a second, small server that runs
# CONFIG under the name TIME, for the test that Safe Mode judges a command by the name the
# server gives it. Sourced by scripts/services.

start_redis() {
    local root="$services_dir/redis" log="$services_dir/redis/redis.log"
    install -d -o "$test_user" -g "$test_user" -m 0700 "$root" "$root/data"
    install_server_certificate "$root"

    local default_password app_password readonly_password limited_password
    default_password=$(random_secret)
    app_password=$(random_secret)
    readonly_password=$(random_secret)
    limited_password=$(random_secret)

    cat >"$root/redis.conf" <<EOF
# Written by scripts/services.
bind $loopback
port $redis_port
tls-port $redis_tls_port
tls-cert-file $root/server.pem
tls-key-file $root/server.key
tls-ca-cert-file $root/ca.pem
# Client certificates are accepted and checked when offered, never demanded.
tls-auth-clients optional
daemonize no
dir $root/data
logfile $log
save ""
appendonly no
enable-debug-command yes
user default on >$default_password ~* &* +@all
user tavolk_app on >$app_password ~* &* +@all -@dangerous
user tavolk_readonly on >$readonly_password ~* &* -@all +@read +@connection
user tavolk_nopass on nopass ~* &* +@all
user tavolk_noinfo on >$limited_password ~* &* +@all -info
user tavolk_noclient on >$limited_password ~* &* +@all -client
user tavolk_noconfig on >$limited_password ~* &* +@all -config
user tavolk_nomemory on >$limited_password ~* &* +@all -memory|usage
EOF
    chown "$test_user:$test_user" "$root/redis.conf"
    chmod 0600 "$root/redis.conf"

    create_log_for_test_user "$log"
    launch redis-server TERM "$log" "${as_test_user[@]}" redis-server "$root/redis.conf"
    local pid=$launched_pid
    wait_until_listening redis-server "$pid" "$redis_port" "$log" || return 1
    wait_until_listening redis-server "$pid" "$redis_tls_port" "$log" || return 1
    start_redis_renamed "$root/renamed" "$default_password" || return 1

    export_to "$run_dir/redis.env" \
        TAVOLK_REDIS_HOST "$loopback" \
        TAVOLK_REDIS_PORT "$redis_port" \
        TAVOLK_REDIS_TLS_PORT "$redis_tls_port" \
        TAVOLK_REDIS_PASSWORD "$default_password" \
        TAVOLK_REDIS_ACL_USER tavolk_app \
        TAVOLK_REDIS_ACL_PASSWORD "$app_password" \
        TAVOLK_REDIS_READONLY_USER tavolk_readonly \
        TAVOLK_REDIS_READONLY_PASSWORD "$readonly_password" \
        TAVOLK_REDIS_NOPASS_USER tavolk_nopass \
        TAVOLK_REDIS_LIMITED_PASSWORD "$limited_password" \
        TAVOLK_REDIS_RENAMED_PORT "$redis_renamed_port"
}

# The server with renamed commands: TIME is taken away, then CONFIG is renamed to TIME.
# Plain port only; the default user with the main server's password.
start_redis_renamed() {
    local root="$1" password="$2" log="$1/redis.log"
    install -d -o "$test_user" -g "$test_user" -m 0700 "$root" "$root/data"
    cat >"$root/redis.conf" <<EOF
# Written by scripts/services.
bind $loopback
port $redis_renamed_port
daemonize no
dir $root/data
logfile $log
save ""
appendonly no
user default on >$password ~* &* +@all
rename-command TIME ""
rename-command CONFIG TIME
EOF
    chown "$test_user:$test_user" "$root/redis.conf"
    chmod 0600 "$root/redis.conf"

    create_log_for_test_user "$log"
    launch redis-server-renamed TERM "$log" "${as_test_user[@]}" redis-server "$root/redis.conf"
    wait_until_listening redis-server-renamed "$launched_pid" "$redis_renamed_port" "$log"
}
