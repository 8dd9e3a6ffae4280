#include "cancel.hpp"

#include "client.hpp"
#include "wire.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace tavolk::postgres {

namespace {

// libpq 15 keeps the backend's secret key only inside its PGcancel object (struct
// pg_cancel of libpq-int.h), whose first members are mirrored here. cancel_token_of checks
// the mirrored process id against PQbackendPID before it trusts the key beside it, so a
// libpq with another layout gives an error instead of a wrong key.
struct LibpqSockAddr {
  sockaddr_storage addr;
  socklen_t salen;
};
struct LibpqCancelHead {
  LibpqSockAddr raddr;
  int be_pid;
  int be_key;
};

// The protocol's cancel request code (pqcomm.h): 1234 in the high half, 5678 below.
constexpr std::uint32_t kCancelRequestCode = (1234u << 16) | 5678u;

CoreError connection_error(std::string text) {
  return CoreError::connection(std::move(text));
}

// The server closes a cancel request's connection once it has passed the request on; one
// that keeps it open past the time limit has most likely dropped it (a tunnel or a proxy
// that loses it), and saying it worked would leave the user waiting for nothing.
CoreError unconfirmed(const CancelToken& token) {
  return connection_error("The cancel request was sent, but the server did not confirm it within " +
                          limit_text(token.time_limit) +
                          " (it closes the request's connection once it has passed it on), so "
                          "the statement may still be running.");
}

}  // namespace

Result<CancelToken> cancel_token_of(PGconn* conn, bool tls, const std::string& ca_file) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr)
    return fail(connection_error("the console connection gives no cancel data"));
  LibpqCancelHead head;
  std::memcpy(&head, cancel, sizeof head);
  PQfreeCancel(cancel);
  if (head.be_pid != PQbackendPID(conn) || head.be_pid == 0)
    return fail(connection_error("the console connection gives no cancel data"));
  CancelToken token;
  token.address = PQhostaddr(conn) != nullptr ? PQhostaddr(conn) : "";
  token.host = PQhost(conn) != nullptr ? PQhost(conn) : "";
  std::string_view port = PQport(conn) != nullptr ? PQport(conn) : "";
  std::from_chars(port.data(), port.data() + port.size(), token.port);
  // libpq sends no TLS over a Unix socket whatever sslmode says; neither does the cancel.
  token.tls = tls && !token.address.empty();
  token.ca_file = ca_file;
  token.process_id = head.be_pid;
  token.secret_key = head.be_key;
  return token;
}

Result<void> send_cancel_request(const CancelToken& token) {
  Socket socket(std::chrono::steady_clock::now() + token.time_limit, "the cancel request");
  TAVOLK_CHECK(socket.connect(token.address, token.host, token.port));

  unsigned char request[16];
  put_u32(request, 16);
  put_u32(request + 4, kCancelRequestCode);
  put_u32(request + 8, static_cast<std::uint32_t>(token.process_id));
  put_u32(request + 12, static_cast<std::uint32_t>(token.secret_key));

  // The server closes the connection once it has passed the request on; waiting for that
  // keeps the cancel from reaching a statement sent after it, and tells a request that was
  // passed on from one that was lost. A connection reset counts as closed.
  if (!token.tls) {
    TAVOLK_CHECK(socket.send_all(request, sizeof request));
    unsigned char sink[64];
    while (true) {
      auto got = socket.receive(sink, sizeof sink, "waiting for the server");
      if (got && *got > 0) continue;
      if (!got && socket.expired()) return fail(unconfirmed(token));
      return {};
    }
  }

  TAVOLK_CHECK(request_tls(socket));
  TlsChannel channel(socket);
  TAVOLK_CHECK(channel.handshake(token.ca_file, token.host));
  TAVOLK_CHECK(channel.write(request, sizeof request));
  if (!channel.drain() && socket.expired()) return fail(unconfirmed(token));
  return {};
}

}  // namespace tavolk::postgres
