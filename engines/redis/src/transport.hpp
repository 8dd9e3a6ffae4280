// The byte stream under a RESP connection: a TCP socket, or TLS over one.
//
// Thread safety: one thread reads while another writes; shutdown may come from any thread
// and wakes a blocked read.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "resp.hpp"
#include "tavolk/core/tls.hpp"

namespace tavolk::redis {

class Transport : public ByteSource {
 public:
  // Writes every byte by `deadline` or throws TransportFailure (a time-out when the server
  // has not taken them all by then, however steadily it takes some).
  virtual void write_all(std::string_view bytes,
                         std::chrono::steady_clock::time_point deadline) = 0;
  // Ends the stream in both directions; a blocked read_some then throws.
  virtual void shutdown() = 0;
  // The socket, for waiting on it with a time limit.
  virtual int descriptor() const = 0;
};

// Connects a TCP socket to host:port within `limit`. Throws TransportFailure.
std::unique_ptr<Transport> connect_tcp(const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds limit);

// TLS over a connected TCP transport: the handshake ends by `deadline`, the server's
// certificate is checked against `trust` and must name `server_name` (the configured host,
// whatever address the socket reached). Throws TransportFailure with the TLS layer's reason;
// a time-out names `limit`, the connect limit that `deadline` ends. A record the session
// sends on its own account later (answering one the server sent) must leave within
// `write_limit`.
std::unique_ptr<Transport> start_tls(std::unique_ptr<Transport> tcp,
                                     const tls::ClientContext& trust,
                                     const std::string& server_name,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::chrono::milliseconds limit,
                                     std::chrono::milliseconds write_limit);

}  // namespace tavolk::redis
