// Logging in with an empty password. libpq 15 never sends one: given an empty password it
// stops with "fe_sendauth: no password supplied" as soon as the server asks for any, so the
// user would never learn the server's own answer. When that happens the engine sends the
// empty password itself, in the exchange the server asked for (cleartext, MD5 or
// SCRAM-SHA-256), over the same TLS choice, and reports the server's verdict.
//
// Thread safety: a pure function of its arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client.hpp"
#include "tavolk/core/error.hpp"

namespace tavolk::postgres {

// Where and as whom the login goes.
struct LoginTarget {
  std::string ip_address;  // numeric; empty for a Unix socket folder in `host`
  std::string host;        // the name the certificate must carry, or the socket folder
  std::uint16_t port = 0;
  bool tls = false;
  std::string ca_file;
  std::string user;
  std::string database;
  std::chrono::milliseconds time_limit{10000};
};

// The target of a connection's settings: hostaddr when set, else the host resolved.
Result<LoginTarget> login_target(const PostgresConnectParams& params);

// Logs in with `password` (the engine passes only the empty one) and ends the connection at
// once. Succeeds when the server accepted it; otherwise Connection with the server's
// message (or the transport's failure).
Result<void> password_login(const LoginTarget& target, std::string_view password);

}  // namespace tavolk::postgres
