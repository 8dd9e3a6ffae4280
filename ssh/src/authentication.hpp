// Signs the tunnel's client in with the one method the connection names: a password, a
// private-key file, or the keys of the SSH agent at SSH_AUTH_SOCK. Never falls back to
// another method and never repeats a request with the same credential.
#pragma once

#include <libssh/libssh.h>

#include <optional>
#include <string>

#include "step_limit.hpp"
#include "tavolk/core/connection.hpp"
#include "tavolk/core/error.hpp"

namespace tavolk::ssh {

// A private key file is a few kilobytes even for the largest RSA keys; reading at most
// 1 MiB keeps a wrong path (a disk image, a log) from being loaded whole.
inline constexpr std::uint64_t kPrivateKeyReadLimit = 1ull << 20;

// `session` must have finished its handshake with an accepted host key and be in
// non-blocking mode. `secret` is the SSH password (method "password") or key passphrase
// (method "key"); an empty one counts as absent; it is wiped from memory before returning.
// Every request to the server and to the agent waits at most until `limit`'s deadline; a
// server that has not answered by then fails the sign-in with Connection "The SSH server
// {destination} did not answer the sign-in within {limit}". Fails with InvalidInput for what
// the user fixes in the connection settings (missing password or passphrase, key file
// missing or unreadable) and Connection for everything involving the server or the agent.
Result<void> ssh_authenticate(ssh_session session, const SshConfig& ssh,
                              std::optional<std::string> secret, const StepLimit& limit);

}  // namespace tavolk::ssh
