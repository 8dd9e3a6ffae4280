# shellcheck shell=bash disable=SC2154  # the globals come from scripts/services and common.sh
# PostgreSQL 15 for the postgres engine tests. Sourced by scripts/services.
#
# Two clusters: the main one with TLS, pg_stat_statements and one role per way of
# logging in, and a bare one without TLS, where sslmode=require must fail.

pg_bin=/usr/lib/postgresql/15/bin

# Unix socket paths are limited to 107 bytes; a long DIR fails here instead of at bind.
check_pg_socket_dir() {
    local socket="$1/.s.PGSQL.$2"
    ((${#socket} <= 107)) || service_failed "socket path $socket is too long for a Unix socket; use a shorter DIR" /dev/null
}

write_pg_config() {
    local data="$1" port="$2" socket_dir="$3"
    shift 3
    {
        echo "# Written by scripts/services."
        echo "listen_addresses = '$loopback'"
        echo "port = $port"
        echo "unix_socket_directories = '$socket_dir'"
        # A test server's data is thrown away, so durability buys nothing but time.
        echo "fsync = off"
        echo "synchronous_commit = off"
        echo "full_page_writes = off"
        echo "shared_buffers = 32MB"
        echo "password_encryption = 'scram-sha-256'"
        printf '%s\n' "$@"
    } >>"$data/postgresql.conf"
}

write_pg_hba() {
    local data="$1"
    # First matching row wins. Each test role has the one way in that its name says;
    # ssl_only_user has no row without TLS at all, while nossl_reject_user is turned
    # away explicitly, so both of the server's refusal messages can be seen.
    cat >"$data/pg_hba.conf" <<'EOF'
# TYPE    DATABASE USER                                      ADDRESS       METHOD
hostnossl all      nossl_reject_user                         127.0.0.1/32  reject
hostssl   all      nossl_reject_user                         127.0.0.1/32  scram-sha-256
hostssl   all      ssl_only_user                             127.0.0.1/32  scram-sha-256
host      all      trust_user                                127.0.0.1/32  trust
host      all      password_user                             127.0.0.1/32  password
host      all      md5_user                                  127.0.0.1/32  md5
host      all      scram_user                                127.0.0.1/32  scram-sha-256
host      all      tavolk_admin,monitor_user,plain_user      127.0.0.1/32  scram-sha-256
local     all      trust_user                                              trust
local     all      password_user                                           password
local     all      md5_user                                                md5
local     all      tavolk_admin,monitor_user,plain_user,scram_user         scram-sha-256
EOF
}

start_postgres() {
    local root="$services_dir/postgres"
    local data="$root/data" nossl_data="$root/data-nossl"
    local socket_dir="$root/socket" nossl_socket_dir="$root/socket-nossl"
    local log="$root/postgres.log" nossl_log="$root/postgres-nossl.log"
    check_pg_socket_dir "$socket_dir" "$pg_port" || return 1
    check_pg_socket_dir "$nossl_socket_dir" "$pg_nossl_port" || return 1

    local admin_password monitor_password plain_password trust_password cleartext_password
    local md5_password scram_password ssl_only_password nossl_reject_password
    admin_password=$(random_secret)
    monitor_password=$(random_secret)
    plain_password=$(random_secret)
    trust_password=$(random_secret)
    cleartext_password=$(random_secret)
    md5_password=$(random_secret)
    scram_password=$(random_secret)
    ssl_only_password=$(random_secret)
    nossl_reject_password=$(random_secret)

    install -d -o "$test_user" -g "$test_user" -m 0700 "$root" "$socket_dir" "$nossl_socket_dir"
    install_server_certificate "$root"
    install -o "$test_user" -g "$test_user" -m 0600 /dev/null "$root/admin.password"
    echo "$admin_password" >"$root/admin.password"

    "${as_test_user[@]}" "$pg_bin/initdb" --pgdata="$data" --username=tavolk_admin \
        --pwfile="$root/admin.password" --auth=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 \
        --no-sync --no-instructions >"$root/initdb.log" 2>&1 ||
        service_failed "initdb failed" "$root/initdb.log" || return 1
    rm -f "$root/admin.password"
    # A copy of a fresh cluster is the same as a second initdb, in a fraction of its time.
    cp -a "$data" "$nossl_data"

    write_pg_config "$data" "$pg_port" "$socket_dir" \
        "ssl = on" \
        "ssl_cert_file = '$root/server.pem'" \
        "ssl_key_file = '$root/server.key'" \
        "ssl_ca_file = '$root/ca.pem'" \
        "shared_preload_libraries = 'pg_stat_statements'" \
        "pg_stat_statements.track = all"
    write_pg_hba "$data"
    write_pg_config "$nossl_data" "$pg_nossl_port" "$nossl_socket_dir" "ssl = off"
    printf '%s\n' \
        "host  all all 127.0.0.1/32 scram-sha-256" \
        "local all all              scram-sha-256" >"$nossl_data/pg_hba.conf"

    # SIGINT is PostgreSQL's fast shutdown; the default SIGTERM would wait for clients.
    launch postgres INT "$log" "${as_test_user[@]}" "$pg_bin/postgres" -D "$data"
    local pid=$launched_pid
    launch postgres-nossl INT "$nossl_log" "${as_test_user[@]}" "$pg_bin/postgres" -D "$nossl_data"
    local nossl_pid=$launched_pid
    wait_until_ready postgres "$pid" "$log" 60 \
        "$pg_bin/pg_isready" -q -h "$socket_dir" -p "$pg_port" -U tavolk_admin -d postgres || return 1
    wait_until_ready postgres-nossl "$nossl_pid" "$nossl_log" 60 \
        "$pg_bin/pg_isready" -q -h "$nossl_socket_dir" -p "$pg_nossl_port" -U tavolk_admin -d postgres || return 1

    PGPASSWORD="$admin_password" "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 \
        -h "$socket_dir" -p "$pg_port" -U tavolk_admin -d postgres \
        -v monitor_password="$monitor_password" -v plain_password="$plain_password" \
        -v trust_password="$trust_password" -v cleartext_password="$cleartext_password" \
        -v md5_password="$md5_password" -v scram_password="$scram_password" \
        -v ssl_only_password="$ssl_only_password" \
        -v nossl_reject_password="$nossl_reject_password" \
        >"$root/setup.log" 2>&1 <<'EOF' || service_failed "creating the test roles and databases failed" "$root/setup.log" || return 1
CREATE DATABASE tavolk_stats;
CREATE DATABASE tavolk_plain;
CREATE ROLE monitor_user LOGIN PASSWORD :'monitor_password' IN ROLE pg_monitor;
CREATE ROLE plain_user LOGIN PASSWORD :'plain_password';
CREATE ROLE trust_user LOGIN PASSWORD :'trust_password';
CREATE ROLE password_user LOGIN PASSWORD :'cleartext_password';
-- Stored as an MD5 hash, so that the server really asks for md5 and not SCRAM.
SET password_encryption = 'md5';
CREATE ROLE md5_user LOGIN PASSWORD :'md5_password';
RESET password_encryption;
CREATE ROLE scram_user LOGIN PASSWORD :'scram_password';
CREATE ROLE ssl_only_user LOGIN PASSWORD :'ssl_only_password';
CREATE ROLE nossl_reject_user LOGIN PASSWORD :'nossl_reject_password';
\connect tavolk_stats
CREATE EXTENSION pg_stat_statements;
EOF

    export_to "$run_dir/postgres.env" \
        TAVOLK_PG_HOST "$loopback" \
        TAVOLK_PG_PORT "$pg_port" \
        TAVOLK_PG_SOCKET_DIR "$socket_dir" \
        TAVOLK_PG_NOSSL_PORT "$pg_nossl_port" \
        TAVOLK_PG_NOSSL_SOCKET_DIR "$nossl_socket_dir" \
        TAVOLK_PG_STATS_DATABASE tavolk_stats \
        TAVOLK_PG_PLAIN_DATABASE tavolk_plain \
        TAVOLK_PG_ADMIN_USER tavolk_admin \
        TAVOLK_PG_ADMIN_PASSWORD "$admin_password" \
        TAVOLK_PG_MONITOR_USER monitor_user \
        TAVOLK_PG_MONITOR_PASSWORD "$monitor_password" \
        TAVOLK_PG_PLAIN_USER plain_user \
        TAVOLK_PG_PLAIN_PASSWORD "$plain_password" \
        TAVOLK_PG_TRUST_USER trust_user \
        TAVOLK_PG_TRUST_PASSWORD "$trust_password" \
        TAVOLK_PG_CLEARTEXT_USER password_user \
        TAVOLK_PG_CLEARTEXT_PASSWORD "$cleartext_password" \
        TAVOLK_PG_MD5_USER md5_user \
        TAVOLK_PG_MD5_PASSWORD "$md5_password" \
        TAVOLK_PG_SCRAM_USER scram_user \
        TAVOLK_PG_SCRAM_PASSWORD "$scram_password" \
        TAVOLK_PG_SSL_ONLY_USER ssl_only_user \
        TAVOLK_PG_SSL_ONLY_PASSWORD "$ssl_only_password" \
        TAVOLK_PG_NOSSL_REJECT_USER nossl_reject_user \
        TAVOLK_PG_NOSSL_REJECT_PASSWORD "$nossl_reject_password"
}
