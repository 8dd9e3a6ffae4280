# shellcheck shell=bash disable=SC2154  # the globals come from scripts/services and common.sh
# ClickHouse 18.16 for the clickhouse engine tests, reached over HTTP and HTTPS.
# Sourced by scripts/services.

clickhouse_ping() {
    [[ "$(curl -sS --max-time 2 "http://$loopback:$clickhouse_http_port/ping")" == "Ok." ]]
}

start_clickhouse() {
    local root="$services_dir/clickhouse" log="$services_dir/clickhouse/server.log"
    install -d -o "$test_user" -g "$test_user" -m 0700 "$root" "$root/data" "$root/tmp" "$root/user_files"
    install_server_certificate "$root"

    local admin_password readonly_password default_password
    admin_password=$(random_secret)
    readonly_password=$(random_secret)
    default_password=$(random_secret)

    # Only what the server needs to run: no remote_servers, graphite or dictionaries,
    # and caches sized for a test machine instead of a production one.
    cat >"$root/config.xml" <<EOF
<?xml version="1.0"?>
<!-- Written by scripts/services. -->
<yandex>
    <logger>
        <level>information</level>
        <log>$log</log>
        <errorlog>$root/server.err.log</errorlog>
        <console>0</console>
    </logger>
    <listen_host>$loopback</listen_host>
    <http_port>$clickhouse_http_port</http_port>
    <tcp_port>$clickhouse_tcp_port</tcp_port>
    <https_port>$clickhouse_https_port</https_port>
    <openSSL>
        <server>
            <certificateFile>$root/server.pem</certificateFile>
            <privateKeyFile>$root/server.key</privateKeyFile>
            <verificationMode>none</verificationMode>
            <loadDefaultCAFile>false</loadDefaultCAFile>
            <cacheSessions>true</cacheSessions>
            <disableProtocols>sslv2,sslv3,tlsv1,tlsv1_1</disableProtocols>
            <preferServerCiphers>true</preferServerCiphers>
        </server>
    </openSSL>
    <path>$root/data/</path>
    <tmp_path>$root/tmp/</tmp_path>
    <user_files_path>$root/user_files/</user_files_path>
    <users_config>$root/users.xml</users_config>
    <default_profile>default</default_profile>
    <default_database>default</default_database>
    <max_concurrent_queries>50</max_concurrent_queries>
    <uncompressed_cache_size>67108864</uncompressed_cache_size>
    <mark_cache_size>67108864</mark_cache_size>
    <mlock_executable>false</mlock_executable>
</yandex>
EOF
    cat >"$root/users.xml" <<EOF
<?xml version="1.0"?>
<!-- Written by scripts/services. -->
<yandex>
    <profiles>
        <default>
            <max_memory_usage>2000000000</max_memory_usage>
        </default>
        <readonly>
            <readonly>1</readonly>
        </readonly>
    </profiles>
    <users>
        <default>
            <password>$default_password</password>
            <networks><ip>127.0.0.1</ip></networks>
            <profile>default</profile>
            <quota>default</quota>
        </default>
        <tavolk_admin>
            <password>$admin_password</password>
            <networks><ip>127.0.0.1</ip></networks>
            <profile>default</profile>
            <quota>default</quota>
        </tavolk_admin>
        <tavolk_readonly>
            <password>$readonly_password</password>
            <networks><ip>127.0.0.1</ip></networks>
            <profile>readonly</profile>
            <quota>default</quota>
        </tavolk_readonly>
    </users>
    <quotas>
        <default>
            <interval>
                <duration>3600</duration>
                <queries>0</queries>
                <errors>0</errors>
                <result_rows>0</result_rows>
                <read_rows>0</read_rows>
                <execution_time>0</execution_time>
            </interval>
        </default>
    </quotas>
</yandex>
EOF
    chown "$test_user:$test_user" "$root/config.xml" "$root/users.xml"
    chmod 0600 "$root/config.xml" "$root/users.xml"

    create_log_for_test_user "$log"
    launch clickhouse-server TERM "$log" "${as_test_user[@]}" \
        /usr/sbin/clickhouse-server --config-file="$root/config.xml"
    wait_until_ready clickhouse-server "$launched_pid" "$log" 60 clickhouse_ping || return 1

    export_to "$run_dir/clickhouse.env" \
        TAVOLK_CLICKHOUSE_HOST "$loopback" \
        TAVOLK_CLICKHOUSE_HTTP_PORT "$clickhouse_http_port" \
        TAVOLK_CLICKHOUSE_HTTPS_PORT "$clickhouse_https_port" \
        TAVOLK_CLICKHOUSE_TCP_PORT "$clickhouse_tcp_port" \
        TAVOLK_CLICKHOUSE_USER tavolk_admin \
        TAVOLK_CLICKHOUSE_PASSWORD "$admin_password" \
        TAVOLK_CLICKHOUSE_READONLY_USER tavolk_readonly \
        TAVOLK_CLICKHOUSE_READONLY_PASSWORD "$readonly_password"
}
