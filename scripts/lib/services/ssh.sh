# shellcheck shell=bash disable=SC2154  # the globals come from scripts/services and common.sh
# OpenSSH server, test accounts, keys and an agent for the SSH tunnel tests.
# Sourced by scripts/services.
#
# sshd checks passwords against the system's accounts, so the test users are real
# users of this machine. Each services folder has accounts of its own, named after a
# hash of the folder, so that any number of test runs can share a machine without one
# start changing the passwords under another's running suite. Their passwords are new
# on every start, and stop removes the accounts.

ssh_account_comment="Tavolk SSH test user for"

# Sets the account names of the services folder in $services_dir.
set_ssh_user_names() {
    local id
    id=$(printf '%s' "$services_dir" | sha256sum | cut -c1-8)
    ssh_password_user=tavolk-$id-pw
    ssh_key_user=tavolk-$id-key
    ssh_nofwd_user=tavolk-$id-nofwd
    ssh_both_user=tavolk-$id-both
    ssh_users=("$ssh_password_user" "$ssh_key_user" "$ssh_nofwd_user" "$ssh_both_user")
}

# useradd, userdel and chpasswd each lock /etc/passwd or /etc/shadow and give up at once
# when another holds it; starts and stops of other folders may run at the same moment.
with_account_lock() {
    flock /run/lock/tavolk-test-accounts.lock "$@"
}

# Accounts of folders that are gone (a run that was killed before its stop) go first.
remove_stale_ssh_users() {
    local user comment folder
    while IFS=: read -r user _ _ _ comment _; do
        [[ "$comment" == "$ssh_account_comment "* ]] || continue
        folder=${comment#"$ssh_account_comment "}
        [[ -d "$folder" ]] || with_account_lock userdel --remove "$user" 2>/dev/null || true
    done </etc/passwd
}

# Runs before the jobs start, so that the start job finds its accounts.
ensure_ssh_users() {
    set_ssh_user_names
    remove_stale_ssh_users
    local user
    for user in "${ssh_users[@]}"; do
        id -u "$user" >/dev/null 2>&1 ||
            with_account_lock useradd --create-home --shell /bin/bash \
                --comment "$ssh_account_comment $services_dir" "$user"
    done
}

remove_ssh_users() {
    set_ssh_user_names
    local user
    for user in "${ssh_users[@]}"; do
        id -u "$user" >/dev/null 2>&1 || continue
        with_account_lock userdel --force --remove "$user" 2>/dev/null || true
    done
}

write_sshd_config() {
    local root="$1"
    cat >"$root/sshd_config" <<EOF
# Written by scripts/services.
ListenAddress $loopback
Port $ssh_port
HostKey $root/ssh_host_ed25519_key
HostKey $root/ssh_host_rsa_key
PidFile $root/sshd.pid
UsePAM no
PermitRootLogin no
AllowUsers ${ssh_users[*]}
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $root/authorized_keys/%u
TrustedUserCAKeys $root/keys/user_ca.pub
AllowTcpForwarding yes
# The keys live under DIR, usually below the world-writable /tmp, which StrictModes
# would reject; nothing here is shared with real users.
StrictModes no
# Tests open many connections at once; the default would drop some of them.
MaxStartups 100:30:200
MaxAuthTries 10
LogLevel VERBOSE
Subsystem sftp internal-sftp

Match User $ssh_nofwd_user
    AllowTcpForwarding no

Match User $ssh_both_user
    AuthenticationMethods password,publickey
EOF
}

# known_hosts fixtures: the server's real keys, plain and hashed, and a hashed file
# that lists another key for the same host and port.
write_known_hosts() {
    local root="$1" host_entry="[$loopback]:$ssh_port"
    local fixtures="$root/known_hosts"
    mkdir -p "$fixtures"
    local key
    for key in ssh_host_ed25519_key ssh_host_rsa_key; do
        echo "$host_entry $(cut -d' ' -f1,2 "$root/$key.pub")"
    done >"$fixtures/plain"
    cp "$fixtures/plain" "$fixtures/hashed"
    ssh-keygen -q -H -f "$fixtures/hashed" >/dev/null 2>&1

    ssh-keygen -q -t ed25519 -N '' -C impostor -f "$root/keys/impostor_host_ed25519"
    echo "$host_entry $(cut -d' ' -f1,2 "$root/keys/impostor_host_ed25519.pub")" >"$fixtures/mismatch"
    ssh-keygen -q -H -f "$fixtures/mismatch" >/dev/null 2>&1
    rm -f "$fixtures"/*.old
}

make_ssh_keys() {
    local keys="$1" passphrase="$2"
    mkdir -p "$keys"
    chmod 0700 "$keys"
    ssh-keygen -q -t ed25519 -N '' -C tavolk-plain -f "$keys/id_ed25519"
    ssh-keygen -q -t ed25519 -N "$passphrase" -C tavolk-encrypted -f "$keys/id_ed25519_encrypted"
    ssh-keygen -q -t ed25519 -N '' -C tavolk-agent -f "$keys/id_ed25519_agent"
    ssh-keygen -q -t ed25519 -N '' -C tavolk-unauthorized -f "$keys/id_ed25519_unauthorized"
    # The certificate's key is in no authorized_keys file: only the CA signature lets it in.
    ssh-keygen -q -t ed25519 -N '' -C tavolk-user-ca -f "$keys/user_ca"
    ssh-keygen -q -t ed25519 -N '' -C tavolk-certified -f "$keys/id_ed25519_cert"
    ssh-keygen -q -s "$keys/user_ca" -I tavolk-test-certificate -n "$ssh_key_user" -V -5m:+30d \
        "$keys/id_ed25519_cert.pub" 2>/dev/null
}

write_authorized_keys() {
    local root="$1" keys="$1/keys"
    local dir="$root/authorized_keys"
    mkdir -p "$dir"
    cat "$keys/id_ed25519.pub" "$keys/id_ed25519_encrypted.pub" "$keys/id_ed25519_agent.pub" \
        >"$dir/$ssh_key_user"
    cp "$keys/id_ed25519.pub" "$dir/$ssh_nofwd_user"
    cp "$keys/id_ed25519.pub" "$dir/$ssh_both_user"
}

start_ssh_agent() {
    local root="$1" socket="$1/agent.sock" log="$1/agent.log"
    ((${#socket} <= 107)) || service_failed "agent socket path $socket is too long; use a shorter DIR" /dev/null || return 1
    launch ssh-agent TERM "$log" ssh-agent -D -a "$socket"
    wait_until_ready ssh-agent "$launched_pid" "$log" 10 test -S "$socket" || return 1
    local key
    for key in id_ed25519_agent id_ed25519_cert; do
        # ssh-add takes the certificate beside a key file along with it.
        SSH_AUTH_SOCK="$socket" ssh-add -q "$root/keys/$key" >>"$log" 2>&1 ||
            service_failed "adding $key to the agent failed" "$log" || return 1
    done
}

start_ssh() {
    local root="$services_dir/ssh"
    local log="$root/sshd.log"
    mkdir -p "$root"
    chmod 0755 "$root"
    # sshd's privilege separation needs this folder; there may be no system sshd to make it.
    install -d -m 0755 /run/sshd

    local -A password_of=()
    local user
    for user in "${ssh_users[@]}"; do
        password_of[$user]=$(random_secret)
    done
    for user in "${ssh_users[@]}"; do
        echo "$user:${password_of[$user]}"
    done | with_account_lock chpasswd

    ssh-keygen -q -t ed25519 -N '' -C tavolk-test-host -f "$root/ssh_host_ed25519_key"
    ssh-keygen -q -t rsa -b 2048 -N '' -C tavolk-test-host -f "$root/ssh_host_rsa_key"
    local passphrase
    passphrase=$(random_secret)
    make_ssh_keys "$root/keys" "$passphrase"
    write_authorized_keys "$root"
    write_sshd_config "$root"
    write_known_hosts "$root"

    /usr/sbin/sshd -t -f "$root/sshd_config" >"$log" 2>&1 ||
        service_failed "sshd rejected its configuration" "$log" || return 1
    launch sshd TERM "$log" /usr/sbin/sshd -D -f "$root/sshd_config" -E "$log"
    wait_until_listening sshd "$launched_pid" "$ssh_port" "$log" || return 1
    start_ssh_agent "$root" || return 1

    local keys="$root/keys"
    export_to "$run_dir/ssh.env" \
        TAVOLK_SSH_HOST "$loopback" \
        TAVOLK_SSH_PORT "$ssh_port" \
        TAVOLK_SSH_PASSWORD_USER "$ssh_password_user" \
        TAVOLK_SSH_PASSWORD_USER_PASSWORD "${password_of[$ssh_password_user]}" \
        TAVOLK_SSH_KEY_USER "$ssh_key_user" \
        TAVOLK_SSH_KEY_USER_PASSWORD "${password_of[$ssh_key_user]}" \
        TAVOLK_SSH_NOFWD_USER "$ssh_nofwd_user" \
        TAVOLK_SSH_NOFWD_USER_PASSWORD "${password_of[$ssh_nofwd_user]}" \
        TAVOLK_SSH_BOTH_USER "$ssh_both_user" \
        TAVOLK_SSH_BOTH_USER_PASSWORD "${password_of[$ssh_both_user]}" \
        TAVOLK_SSH_KEY_PLAIN "$keys/id_ed25519" \
        TAVOLK_SSH_KEY_ENCRYPTED "$keys/id_ed25519_encrypted" \
        TAVOLK_SSH_KEY_PASSPHRASE "$passphrase" \
        TAVOLK_SSH_KEY_AGENT "$keys/id_ed25519_agent" \
        TAVOLK_SSH_KEY_CERTIFIED "$keys/id_ed25519_cert" \
        TAVOLK_SSH_KEY_CERTIFICATE "$keys/id_ed25519_cert-cert.pub" \
        TAVOLK_SSH_KEY_UNAUTHORIZED "$keys/id_ed25519_unauthorized" \
        TAVOLK_SSH_USER_CA "$keys/user_ca.pub" \
        TAVOLK_SSH_AGENT_SOCK "$root/agent.sock" \
        TAVOLK_SSH_HOST_KEY_ED25519 "$root/ssh_host_ed25519_key.pub" \
        TAVOLK_SSH_HOST_KEY_RSA "$root/ssh_host_rsa_key.pub" \
        TAVOLK_SSH_HOST_FINGERPRINT_ED25519 "$(ssh-keygen -l -E sha256 -f "$root/ssh_host_ed25519_key.pub" | cut -d' ' -f2)" \
        TAVOLK_SSH_KNOWN_HOSTS "$root/known_hosts/hashed" \
        TAVOLK_SSH_KNOWN_HOSTS_PLAIN "$root/known_hosts/plain" \
        TAVOLK_SSH_KNOWN_HOSTS_MISMATCH "$root/known_hosts/mismatch"
}
