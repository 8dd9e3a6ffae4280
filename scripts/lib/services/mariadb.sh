# shellcheck shell=bash disable=SC2154  # the globals come from scripts/services and common.sh
# MariaDB 10.11 for the mysql engine tests. Sourced by scripts/services.
#
# Two servers: the main one with TLS (the localhost certificate), performance_schema and its
# metadata-lock instrument, and a small second one started with --skip-ssl, so that a
# client asked to require TLS can be shown to refuse it instead of signing in in clear text.
# The second one also reads text as gbk unless a client says otherwise, and ignores the
# character set a client names when it signs in (skip-character-set-client-handshake): in gbk
# a backquote can be the second byte of a character, which a checker reading UTF-8 misses.

start_mariadb() {
    local root="$services_dir/mariadb"
    local data="$root/data" socket="$root/mariadbd.sock" log="$root/mariadbd.log"
    ((${#socket} + 6 <= 107)) || service_failed "socket path $socket is too long for a Unix socket; use a shorter DIR" /dev/null || return 1
    install -d -o "$test_user" -g "$test_user" -m 0700 "$root"
    install_server_certificate "$root"

    local admin_password monitor_password noprocess_password plain_password ssl_only_password
    admin_password=$(random_secret)
    monitor_password=$(random_secret)
    noprocess_password=$(random_secret)
    plain_password=$(random_secret)
    ssl_only_password=$(random_secret)

    cat >"$root/my.cnf" <<EOF
# Written by scripts/services.
[mariadbd]
datadir = $data
socket = $socket
pid-file = $root/mariadbd.pid
log-error = $log
bind-address = $loopback
port = $mariadb_port
skip-name-resolve
performance_schema = ON
# The locks view reads pending metadata locks; their instrument is off by default.
performance-schema-instrument = 'wait/lock/metadata/sql/mdl=ON'
character-set-server = utf8mb4
ssl-cert = $root/server.pem
ssl-key = $root/server.key
ssl-ca = $root/ca.pem
# A test server's data is thrown away, so durability buys nothing but time.
skip-log-bin
innodb_flush_log_at_trx_commit = 0
innodb_doublewrite = 0
innodb_buffer_pool_size = 64M
innodb_log_file_size = 16M
EOF
    chmod 0644 "$root/my.cnf"

    "${as_test_user[@]}" mariadb-install-db --defaults-file="$root/my.cnf" \
        --auth-root-authentication-method=normal --skip-test-db >"$root/install-db.log" 2>&1 ||
        service_failed "mariadb-install-db failed" "$root/install-db.log" || return 1

    create_log_for_test_user "$log"
    launch mariadbd TERM "$log" "${as_test_user[@]}" mariadbd --defaults-file="$root/my.cnf"
    wait_until_listening mariadbd "$launched_pid" "$mariadb_port" "$log" || return 1

    # root starts without a password on the socket; it gets the admin's before anything
    # else can reach it.
    mariadb --no-defaults --protocol=socket --socket="$socket" -u root >"$root/setup.log" 2>&1 <<EOF ||
ALTER USER root@localhost IDENTIFIED BY '$admin_password';
CREATE DATABASE tavolk_test;
CREATE USER tavolk_admin@'127.0.0.1' IDENTIFIED BY '$admin_password';
CREATE USER tavolk_admin@localhost IDENTIFIED BY '$admin_password';
GRANT ALL ON *.* TO tavolk_admin@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL ON *.* TO tavolk_admin@localhost WITH GRANT OPTION;
CREATE USER monitor_user@'127.0.0.1' IDENTIFIED BY '$monitor_password';
GRANT PROCESS ON *.* TO monitor_user@'127.0.0.1';
GRANT SELECT ON performance_schema.* TO monitor_user@'127.0.0.1';
GRANT ALL ON tavolk_test.* TO monitor_user@'127.0.0.1';
CREATE USER noprocess_user@'127.0.0.1' IDENTIFIED BY '$noprocess_password';
GRANT SELECT ON performance_schema.* TO noprocess_user@'127.0.0.1';
GRANT ALL ON tavolk_test.* TO noprocess_user@'127.0.0.1';
CREATE USER plain_user@'127.0.0.1' IDENTIFIED BY '$plain_password';
GRANT ALL ON tavolk_test.* TO plain_user@'127.0.0.1';
CREATE USER ssl_only_user@'127.0.0.1' IDENTIFIED BY '$ssl_only_password' REQUIRE SSL;
GRANT ALL ON tavolk_test.* TO ssl_only_user@'127.0.0.1';
EOF
        service_failed "creating the test users and database failed" "$root/setup.log" || return 1

    local nossl_plain_password
    nossl_plain_password=$(random_secret)
    start_mariadb_nossl "$root/nossl" "$admin_password" "$nossl_plain_password" || return 1

    export_to "$run_dir/mariadb.env" \
        TAVOLK_MARIADB_HOST "$loopback" \
        TAVOLK_MARIADB_PORT "$mariadb_port" \
        TAVOLK_MARIADB_SOCKET "$socket" \
        TAVOLK_MARIADB_DATABASE tavolk_test \
        TAVOLK_MARIADB_ADMIN_USER tavolk_admin \
        TAVOLK_MARIADB_ADMIN_PASSWORD "$admin_password" \
        TAVOLK_MARIADB_MONITOR_USER monitor_user \
        TAVOLK_MARIADB_MONITOR_PASSWORD "$monitor_password" \
        TAVOLK_MARIADB_NOPROCESS_USER noprocess_user \
        TAVOLK_MARIADB_NOPROCESS_PASSWORD "$noprocess_password" \
        TAVOLK_MARIADB_PLAIN_USER plain_user \
        TAVOLK_MARIADB_PLAIN_PASSWORD "$plain_password" \
        TAVOLK_MARIADB_SSL_ONLY_USER ssl_only_user \
        TAVOLK_MARIADB_SSL_ONLY_PASSWORD "$ssl_only_password" \
        TAVOLK_MARIADB_NOSSL_PORT "$mariadb_nossl_port" \
        TAVOLK_MARIADB_NOSSL_SOCKET "$root/nossl/mariadbd.sock" \
        TAVOLK_MARIADB_NOSSL_PLAIN_USER nossl_plain_user \
        TAVOLK_MARIADB_NOSSL_PLAIN_PASSWORD "$nossl_plain_password"
}

# The server without TLS and with gbk: the admin user with the main server's admin password
# (TCP and socket), and an account without SUPER (init_connect runs for it) that may write
# files, so that a test can show what it would make the server do.
start_mariadb_nossl() {
    local root="$1" admin_password="$2" plain_password="$3"
    local socket="$root/mariadbd.sock" log="$root/mariadbd.log"
    install -d -o "$test_user" -g "$test_user" -m 0700 "$root"

    cat >"$root/my.cnf" <<EOF
# Written by scripts/services.
[mariadbd]
datadir = $root/data
socket = $socket
pid-file = $root/mariadbd.pid
log-error = $log
bind-address = $loopback
port = $mariadb_nossl_port
skip-name-resolve
skip-ssl
performance_schema = OFF
character-set-server = gbk
collation-server = gbk_chinese_ci
skip-character-set-client-handshake
skip-log-bin
innodb_flush_log_at_trx_commit = 0
innodb_doublewrite = 0
innodb_buffer_pool_size = 16M
innodb_log_file_size = 8M
EOF
    chmod 0644 "$root/my.cnf"

    "${as_test_user[@]}" mariadb-install-db --defaults-file="$root/my.cnf" \
        --auth-root-authentication-method=normal --skip-test-db >"$root/install-db.log" 2>&1 ||
        service_failed "mariadb-install-db (no TLS) failed" "$root/install-db.log" || return 1

    create_log_for_test_user "$log"
    launch mariadbd-nossl TERM "$log" "${as_test_user[@]}" mariadbd --defaults-file="$root/my.cnf"
    wait_until_listening mariadbd-nossl "$launched_pid" "$mariadb_nossl_port" "$log" || return 1

    mariadb --no-defaults --protocol=socket --socket="$socket" -u root >"$root/setup.log" 2>&1 <<EOF ||
ALTER USER root@localhost IDENTIFIED BY '$admin_password';
CREATE DATABASE tavolk_test;
CREATE USER tavolk_admin@'127.0.0.1' IDENTIFIED BY '$admin_password';
CREATE USER tavolk_admin@localhost IDENTIFIED BY '$admin_password';
GRANT ALL ON *.* TO tavolk_admin@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL ON *.* TO tavolk_admin@localhost WITH GRANT OPTION;
CREATE USER nossl_plain_user@'127.0.0.1' IDENTIFIED BY '$plain_password';
GRANT ALL ON tavolk_test.* TO nossl_plain_user@'127.0.0.1';
GRANT FILE ON *.* TO nossl_plain_user@'127.0.0.1';
EOF
        service_failed "creating the users (no TLS) failed" "$root/setup.log" || return 1
}
