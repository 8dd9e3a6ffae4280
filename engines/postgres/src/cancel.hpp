// The console's cancel request, sent by the engine itself: libpq 15's PQcancel always
// talks plain TCP and may block for as long as the network lets it, while a session that
// uses TLS must not send its backend's secret key in clear text, and a cancel button must
// come back in bounded time.
//
// Thread safety: a CancelToken is a plain value; send_cancel_request keeps no state.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tavolk/core/error.hpp"

namespace tavolk::postgres {

// What a cancel request for one backend needs.
struct CancelToken {
  std::string address;  // the IP address the connection reached (a tunnel's 127.0.0.1)
  std::string host;     // the configured host: the name the certificate must carry; for a
                        // Unix-socket connection, the socket folder
  std::uint16_t port = 0;
  bool tls = false;
  std::string ca_file;  // trust store for the certificate check
  std::int32_t process_id = 0;
  std::int32_t secret_key = 0;
  // The whole request (connect, TLS handshake, send, the server's close) ends by then.
  std::chrono::milliseconds time_limit{10000};
};

// The token of an open connection. Fails when libpq does not give the backend's key.
Result<CancelToken> cancel_token_of(PGconn* conn, bool tls, const std::string& ca_file);

// Opens a new connection to the token's address (inside TLS when the token says so, never
// falling back to plain text), sends the CancelRequest and waits for the server to close
// the connection, all within the token's time limit. Connection on any failure, also when
// the request was sent but the server kept its connection open past the limit.
Result<void> send_cancel_request(const CancelToken& token);

}  // namespace tavolk::postgres
