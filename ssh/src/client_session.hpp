// The libssh client session of one tunnel: created over our own connected socket with the
// tunnel's algorithm lists, no OpenSSH configuration file read and logging silenced, then
// taken through the handshake under a time limit.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "step_limit.hpp"
#include "tavolk/core/connection.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/ssh/public_key.hpp"
#include "unique_fd.hpp"

namespace tavolk::ssh {

enum class HandshakeOutcome { Done, TimedOut, Failed };

// Waits until the session's socket can move data (or has news), at most until `deadline`.
// False once the deadline has passed (or the socket cannot be waited on).
bool wait_for_session(ssh_session session, std::chrono::steady_clock::time_point deadline);

// Repeats one call of a non-blocking libssh operation while it answers `again`
// (SSH_AGAIN, SSH_AUTH_AGAIN), waiting for the session's socket between calls, and answers
// its first other result; nullopt when `deadline` passed first. The session must be in
// non-blocking mode, and each call must ask for the same thing (libssh resumes it).
template <class Attempt>
std::optional<int> call_until(ssh_session session, std::chrono::steady_clock::time_point deadline,
                              int again, Attempt&& attempt) {
  while (true) {
    int status = attempt();
    if (status != again) return status;
    if (!wait_for_session(session, deadline)) return std::nullopt;
  }
}

// Owner of one libssh client session and of the socket under it.
//
// libssh leaves a socket handed over with SSH_OPTIONS_FD open at ssh_disconnect, but
// closes it itself when it meets a socket error; so the socket is closed here exactly when
// libssh still holds it open, or never took it.
class ClientSession {
 public:
  // A client session for `ssh.username` over `socket`. Fails only when libssh refuses an
  // option, with the option's name in the text.
  static Expected<ClientSession, std::string> create(UniqueFd socket, const SshConfig& ssh);

  ClientSession(ClientSession&& other) noexcept;
  ClientSession& operator=(ClientSession&&) = delete;
  ClientSession(const ClientSession&) = delete;
  ~ClientSession() { close(); }

  // Says goodbye to the server when still connected, frees the session and closes the
  // socket. Nothing may use the session afterwards.
  void close();

  ssh_session get() const { return session_; }

  // Runs the SSH handshake (version exchange and key exchange) until `deadline`. The session
  // is left in non-blocking mode, as every later step expects it. After Failed,
  // session_error_text tells why.
  HandshakeOutcome handshake(std::chrono::steady_clock::time_point deadline);

 private:
  ClientSession(ssh_session session, int socket) : session_(session), socket_(socket) {}

  ssh_session session_ = nullptr;
  int socket_ = -1;        // the descriptor handed to libssh
  bool attached_ = false;  // libssh has taken the socket (ssh_connect ran)
};

// The server's host key after the handshake, or a short English reason.
Expected<PublicKey, std::string> server_public_key(ssh_session session);

// True when the session's last error says the server ended the connection.
bool server_closed_connection(ssh_session session);

// libssh's text for the session's last error.
std::string session_error_text(ssh_session session);

}  // namespace tavolk::ssh
