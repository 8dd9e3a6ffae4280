# shellcheck shell=bash disable=SC2154  # the globals come from scripts/services and common.sh
# A throwaway certificate authority for the TLS tests. Sourced by scripts/services.
#
# P-256 keys: every server here accepts them, and they are made in milliseconds where
# RSA keys would cost most of a second each.

issue_certificate() {
    local ca="$1" name="$2" common_name="$3" usage="$4" alt_names="${5:-}"
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$ca/$name.key" 2>/dev/null
    openssl req -new -key "$ca/$name.key" -subj "/CN=$common_name" -out "$ca/$name.csr"
    {
        echo "basicConstraints = critical, CA:FALSE"
        echo "keyUsage = critical, digitalSignature"
        echo "extendedKeyUsage = $usage"
        echo "subjectKeyIdentifier = hash"
        echo "authorityKeyIdentifier = keyid"
        [[ -z "$alt_names" ]] || echo "subjectAltName = $alt_names"
    } >"$ca/$name.ext"
    openssl x509 -req -in "$ca/$name.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" \
        -set_serial "0x$(openssl rand -hex 8)" -days 30 -sha256 \
        -extfile "$ca/$name.ext" -out "$ca/$name.pem" 2>/dev/null
    rm -f "$ca/$name.csr" "$ca/$name.ext"
}

make_test_ca() {
    local ca="$services_dir/ca"
    mkdir -p "$ca"
    chmod 0755 "$ca"
    (
        umask 077
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$ca/ca.key" 2>/dev/null
        openssl req -x509 -new -key "$ca/ca.key" -sha256 -days 30 -subj "/CN=Tavolk Test CA" \
            -addext "basicConstraints = critical, CA:TRUE" \
            -addext "keyUsage = critical, keyCertSign, cRLSign" \
            -out "$ca/ca.pem"
        issue_certificate "$ca" localhost localhost serverAuth "DNS:localhost, IP:127.0.0.1"
        # Valid and trusted, but for a name no test connects to: the name check must reject it.
        issue_certificate "$ca" otherhost otherhost.invalid serverAuth "DNS:otherhost.invalid"
        issue_certificate "$ca" client tavolk-client clientAuth
    )
    chmod 0644 "$ca"/*.pem

    export_to "$run_dir/ca.env" \
        TAVOLK_TEST_CA "$ca/ca.pem" \
        TAVOLK_TEST_CA_KEY "$ca/ca.key" \
        TAVOLK_TEST_SERVER_CERT "$ca/localhost.pem" \
        TAVOLK_TEST_SERVER_KEY "$ca/localhost.key" \
        TAVOLK_TEST_OTHERHOST_CERT "$ca/otherhost.pem" \
        TAVOLK_TEST_OTHERHOST_KEY "$ca/otherhost.key" \
        TAVOLK_TEST_CLIENT_CERT "$ca/client.pem" \
        TAVOLK_TEST_CLIENT_KEY "$ca/client.key"
}

# Servers refuse a key that others can read, and read it as the test user.
install_server_certificate() {
    local target="$1"
    install -o "$test_user" -g "$test_user" -m 0600 "$services_dir/ca/localhost.key" "$target/server.key"
    install -o "$test_user" -g "$test_user" -m 0644 "$services_dir/ca/localhost.pem" "$target/server.pem"
    install -o "$test_user" -g "$test_user" -m 0644 "$services_dir/ca/ca.pem" "$target/ca.pem"
}
