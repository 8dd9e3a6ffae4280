// The TCP connection to the SSH server: name resolution and connect under one time limit.
// The socket is ours, so the limit covers resolution too, and libssh is handed a connected
// descriptor instead of resolving and connecting on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tavolk/core/result.hpp"
#include "unique_fd.hpp"

namespace tavolk::ssh {

struct TcpConnectFailure {
  bool timed_out = false;
  std::string error;  // the resolver's or the system's text when not timed out
};

// Resolves `host` and tries each address in turn until one accepts, all within `limit`.
// The socket comes back non-blocking and close-on-exec. Fails with the last address's
// error, "could not resolve to any address" when the name gives none, or timed_out.
Expected<UniqueFd, TcpConnectFailure> tcp_connect(const std::string& host, std::uint16_t port,
                                                  std::chrono::milliseconds limit);

}  // namespace tavolk::ssh
