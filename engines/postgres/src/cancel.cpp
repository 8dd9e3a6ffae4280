#include "cancel.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "tavolk/core/tls.hpp"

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

// The protocol's request codes (pqcomm.h): 1234 in the high half, 5678 / 5679 below.
constexpr std::uint32_t kCancelRequestCode = (1234u << 16) | 5678u;
constexpr std::uint32_t kSslRequestCode = (1234u << 16) | 5679u;

using Clock = std::chrono::steady_clock;

CoreError connection_error(std::string text) {
  return CoreError::connection(std::move(text));
}

void put_u32(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

class Socket {
 public:
  Socket(Clock::time_point deadline) : deadline_(deadline) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  Result<void> connect(const CancelToken& token) {
    if (token.address.empty() && token.host.starts_with('/')) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::string path = token.host + "/.s.PGSQL." + std::to_string(token.port);
      if (path.size() >= sizeof address.sun_path)
        return fail(connection_error("error connecting to server: socket path too long"));
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      return connect_to(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string port = std::to_string(token.port);
    int status = ::getaddrinfo(token.address.c_str(), port.c_str(), &hints, &found);
    if (status != 0)
      return fail(
          connection_error("error connecting to server: " + std::string(::gai_strerror(status))));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    return connect_to(found->ai_family, found->ai_addr, found->ai_addrlen);
  }

  // Sends every byte; fails at the deadline.
  Result<void> send_all(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (sent > 0) {
        data += sent;
        size -= static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return fail(connection_error("could not send the cancel request: " + errno_text()));
      TAVOLK_CHECK(wait(POLLOUT, "could not send the cancel request"));
    }
    return {};
  }

  // Reads what is there, waiting for it until the deadline; 0 at the end of the stream.
  Result<std::size_t> receive(unsigned char* data, std::size_t size, std::string_view doing) {
    for (;;) {
      ssize_t got = ::recv(fd_, data, size, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return fail(connection_error(std::string(doing) + ": " + errno_text()));
      TAVOLK_CHECK(wait(POLLIN, doing));
    }
  }

 private:
  static std::string errno_text() { return std::strerror(errno); }

  Result<void> connect_to(int family, const sockaddr* address, socklen_t length) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(connection_error("error connecting to server: " + errno_text()));
    if (::connect(fd_, address, length) == 0) return {};
    if (errno != EINPROGRESS && errno != EAGAIN)
      return fail(connection_error("error connecting to server: " + errno_text()));
    TAVOLK_CHECK(wait(POLLOUT, "error connecting to server"));
    int error = 0;
    socklen_t error_length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &error_length);
    if (error != 0)
      return fail(
          connection_error("error connecting to server: " + std::string(std::strerror(error))));
    return {};
  }

  Result<void> wait(short events, std::string_view doing) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0)
        return fail(connection_error(std::string(doing) + ": connection timed out"));
      pollfd ready{fd_, events, 0};
      int status = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (status > 0) return {};
      if (status < 0 && errno != EINTR)
        return fail(connection_error(std::string(doing) + ": " + errno_text()));
    }
  }

  Clock::time_point deadline_;
  int fd_ = -1;
};

// The trust store is the system bundle or the connection's CA file; either is far below
// this, and a file past it is not a certificate bundle.
constexpr std::uint64_t kTrustStoreLimit = 8u << 20;

// TLS over memory buffers: the socket work stays ours (deadline, no SIGPIPE).
class TlsChannel {
 public:
  TlsChannel(Socket& socket) : socket_(socket) {}

  Result<void> handshake(const CancelToken& token) {
    const std::string store = "could not read the trust store \"" + token.ca_file + "\"";
    tls::CaFileRules rules{kTrustStoreLimit,
                           false,
                           store + ": {}",
                           store + ": not a file",
                           store + ": too large",
                           store + ": {}",
                           store + ": no certificates"};
    auto roots = tls::load_ca_file(token.ca_file, rules);
    if (!roots) return fail(connection_error(roots.error().text()));
    auto context = tls::ClientContext::create(*roots);
    if (!context) return fail(connection_error(context.error().text));
    auto session = tls::MemoryTlsSession::start(*context, token.host);
    if (!session) return fail(connection_error(session.error().text));
    session_.emplace(std::move(*session));
    for (;;) {
      auto done = session_->handshake();
      TAVOLK_CHECK(flush());
      if (!done) return fail(connection_error("TLS handshake failed: " + done.error().text));
      if (*done) return {};
      if (TAVOLK_TRY(pull("TLS handshake failed")) == 0)
        return fail(connection_error("TLS handshake failed: the server closed the connection"));
    }
  }

  Result<void> write(const unsigned char* data, std::size_t size) {
    auto written = session_->write(std::as_bytes(std::span(data, size)));
    if (!written)
      return fail(connection_error("could not send the cancel request: " + written.error().text));
    return flush();
  }

  // Reads until the server closes; what it sends is dropped.
  Result<void> drain() {
    std::byte sink[512];
    for (;;) {
      if (TAVOLK_TRY(pull("waiting for the server")) == 0) return {};
      for (;;) {
        auto got = session_->read(sink);
        if (!got || *got == 0) break;
      }
      if (session_->peer_closed()) return {};
    }
  }

 private:
  Result<void> flush() {
    auto bytes = session_->take_output();
    if (bytes.empty()) return {};
    return socket_.send_all(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }

  // Moves bytes from the socket into the TLS session; 0 at the end of the stream.
  Result<std::size_t> pull(std::string_view doing) {
    unsigned char buffer[4096];
    std::size_t got = TAVOLK_TRY(socket_.receive(buffer, sizeof buffer, doing));
    session_->put_input(std::as_bytes(std::span(buffer, got)));
    return got;
  }

  Socket& socket_;
  std::optional<tls::MemoryTlsSession> session_;
};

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
  Socket socket(Clock::now() + token.time_limit);
  TAVOLK_CHECK(socket.connect(token));

  unsigned char request[16];
  put_u32(request, 16);
  put_u32(request + 4, kCancelRequestCode);
  put_u32(request + 8, static_cast<std::uint32_t>(token.process_id));
  put_u32(request + 12, static_cast<std::uint32_t>(token.secret_key));

  if (!token.tls) {
    TAVOLK_CHECK(socket.send_all(request, sizeof request));
    // The server closes the connection once it has passed the request on; waiting for that
    // keeps the cancel from reaching a statement sent after it.
    unsigned char sink[64];
    while (true) {
      auto got = socket.receive(sink, sizeof sink, "waiting for the server");
      if (!got || *got == 0) break;
    }
    return {};
  }

  unsigned char ssl_request[8];
  put_u32(ssl_request, 8);
  put_u32(ssl_request + 4, kSslRequestCode);
  TAVOLK_CHECK(socket.send_all(ssl_request, sizeof ssl_request));
  unsigned char answer = 0;
  std::size_t got = TAVOLK_TRY(socket.receive(&answer, 1, "error connecting to server"));
  if (got == 0 || answer != 'S')
    return fail(connection_error("server does not support SSL, but SSL was required"));
  TlsChannel channel(socket);
  TAVOLK_CHECK(channel.handshake(token));
  TAVOLK_CHECK(channel.write(request, sizeof request));
  // As above; a time-out here comes after the request was handed over, so it is not a
  // failure of the cancel.
  (void)channel.drain();
  return {};
}

}  // namespace tavolk::postgres
