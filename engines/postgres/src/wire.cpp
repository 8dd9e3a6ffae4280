/*
 * Carries short exchanges with the server over a non-blocking socket, in plain or through TLS.
 * Each send, receive or connect tries the system call first and polls when it is not ready, and
 * all polls count down to the one deadline given to the Socket. TLS runs in memory: flush takes
 * encrypted output from the session to the socket, and pull brings received bytes back into it.
 * The order is connect, request_tls, handshake, then write, read or drain, since the session does
 * not exist before the handshake.
 */
#include "wire.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

namespace tavolk::postgres {

namespace {

// The protocol's TLS request code (pqcomm.h): 1234 in the high half, 5679 below.
constexpr std::uint32_t kSslRequestCode = (1234u << 16) | 5679u;

CoreError connection_error(std::string text) {
  return CoreError::connection(std::move(text));
}

// The trust store is the system bundle or the connection's CA file; either is far below
// this, and a file past it is not a certificate bundle.
constexpr std::uint64_t kTrustStoreLimit = 8u << 20;

}  // namespace

// ERR_get_error takes just the oldest entry off the queue. Clearing the rest keeps leftovers from
// being reported for a later, unrelated failure.
std::string openssl_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// For example, kSslRequestCode is written as the bytes 04 d2 16 2f.
void put_u32(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

// The descriptor stays -1 until connect_to opens one, so a Socket that was not connected closes
// nothing.
Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Socket::connect(const std::string& ip_address, const std::string& host,
                             std::uint16_t port_number) {
  // The port is still needed here, as part of the file name: folder "/tmp" and port 5432 give
  // "/tmp/.s.PGSQL.5432".
  if (ip_address.empty() && host.starts_with('/')) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = host + "/.s.PGSQL." + std::to_string(port_number);
    // A path that exactly fills sun_path is refused too, because the copy below includes the
    // terminating null.
    if (path.size() >= sizeof address.sun_path)
      return fail(connection_error("error connecting to server: socket path too long"));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return connect_to(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric-only flags rule out a name lookup, which would block without regard to the deadline. A
  // host name passed as the address fails here.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(port_number);
  int status = ::getaddrinfo(ip_address.c_str(), port.c_str(), &hints, &found);
  if (status != 0)
    return fail(
        connection_error("error connecting to server: " + std::string(::gai_strerror(status))));
  // Frees the result list on return, after connect_to has used the address inside it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  return connect_to(found->ai_family, found->ai_addr, found->ai_addrlen);
}

// A partial send moves the pointer on and goes round again: if 10 of 16 bytes leave, the next call
// offers the last 6. A full socket buffer or an interrupted call leads to the wait, after which
// the same remainder is tried again.
Result<void> Socket::send_all(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return fail(connection_error("could not send " + what_ + ": " + errno_text()));
    TAVOLK_CHECK(wait(POLLOUT, "could not send " + what_));
  }
  return {};
}

Result<std::size_t> Socket::receive(unsigned char* data, std::size_t size, std::string_view doing) {
  for (;;) {
    ssize_t got = ::recv(fd_, data, size, 0);
    // Zero is passed on as the end of the stream, so callers must check for it; it is not an error
    // here.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return fail(connection_error(std::string(doing) + ": " + errno_text()));
    TAVOLK_CHECK(wait(POLLIN, doing));
  }
}

std::string Socket::errno_text() {
  return std::strerror(errno);
}

Result<void> Socket::connect_to(int family, const sockaddr* address, socklen_t length) {
  fd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(connection_error("error connecting to server: " + errno_text()));
  if (::connect(fd_, address, length) == 0) return {};
  if (errno != EINPROGRESS && errno != EAGAIN)
    return fail(connection_error("error connecting to server: " + errno_text()));
  // Writable means that the attempt has ended, not that it worked. The outcome, such as a refused
  // connection, has to be fetched from SO_ERROR.
  TAVOLK_CHECK(wait(POLLOUT, "error connecting to server"));
  int error = 0;
  socklen_t error_length = sizeof error;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &error_length);
  if (error != 0)
    return fail(
        connection_error("error connecting to server: " + std::string(std::strerror(error))));
  return {};
}

// The time left is worked out anew each turn, so interruptions cannot stretch the deadline. Less
// than a whole millisecond counts as expired, which also keeps poll from getting a negative
// timeout and waiting forever. A positive status may also mean an error or hang-up on the socket;
// the caller's next system call reports it.
Result<void> Socket::wait(short events, std::string_view doing) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return fail(connection_error(std::string(doing) + ": connection timed out"));
    pollfd ready{fd_, events, 0};
    int status = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (status > 0) return {};
    if (status < 0 && errno != EINTR)
      return fail(connection_error(std::string(doing) + ": " + errno_text()));
  }
}

// Each turn advances the session, sends what that produced, and then waits for the server's next
// bytes.
Result<void> TlsChannel::handshake(const std::string& ca_file, const std::string& host) {
  const std::string store = "could not read the trust store \"" + ca_file + "\"";
  tls::CaFileRules rules{kTrustStoreLimit,
                         false,
                         store + ": {}",
                         store + ": not a file",
                         store + ": too large",
                         store + ": {}",
                         store + ": no certificates"};
  auto roots = tls::load_ca_file(ca_file, rules);
  if (!roots) return fail(connection_error(roots.error().text()));
  auto context = tls::ClientContext::create(*roots);
  if (!context) return fail(connection_error(context.error().text));
  auto session = tls::MemoryTlsSession::start(*context, host);
  if (!session) return fail(connection_error(session.error().text));
  session_.emplace(std::move(*session));
  for (;;) {
    auto done = session_->handshake();
    // Flushing comes before the result is looked at, so that output left by a failed step, such as
    // an alert, still goes out. It must also come before the pull, or both sides would wait for
    // each other. If the flush itself fails, its error is the one returned.
    TAVOLK_CHECK(flush());
    if (!done) {
      if (done.error().kind == tls::TlsError::Kind::Certificate)
        return fail(
            connection_error("the server certificate was not accepted: " + done.error().text));
      return fail(connection_error("TLS handshake failed: " + done.error().text));
    }
    if (*done) return {};
    if (TAVOLK_TRY(pull("TLS handshake failed")) == 0)
      return fail(connection_error("TLS handshake failed: the server closed the connection"));
  }
}

// REQUIRES: a handshake that succeeded. The session only encrypts into memory, so the flush is
// what puts the bytes on the wire.
Result<void> TlsChannel::write(const unsigned char* data, int size) {
  auto written = session_->write(std::as_bytes(std::span(data, static_cast<std::size_t>(size))));
  if (!written)
    return fail(connection_error("could not send " + socket_.what() + ": " + written.error().text));
  return flush();
}

// Asks the session for decrypted text before touching the socket, because one pull can bring more
// than a single read takes; waiting first could time out with data already at hand. An empty read
// means either a closed peer or an incomplete record, so peer_closed is checked before more bytes
// are pulled.
Result<std::size_t> TlsChannel::read(unsigned char* data, int size, std::string_view doing) {
  auto buffer = std::as_writable_bytes(std::span(data, static_cast<std::size_t>(size)));
  for (;;) {
    auto got = session_->read(buffer);
    if (!got) return fail(connection_error(std::string(doing) + ": " + got.error().text));
    if (*got > 0) return *got;
    if (session_->peer_closed()) return std::size_t{0};
    if (TAVOLK_TRY(pull(doing)) == 0) return std::size_t{0};
  }
}

Result<void> TlsChannel::drain() {
  std::byte sink[512];
  for (;;) {
    if (TAVOLK_TRY(pull("waiting for the server")) == 0) return {};
    // One pull brings up to 4096 bytes, more than the sink holds, hence the repeated reads. A read
    // error ends just this inner loop; the outer one still waits for the close or the deadline.
    for (;;) {
      auto got = session_->read(sink);
      if (!got || *got == 0) break;
    }
    if (session_->peer_closed()) return {};
  }
}

Result<void> TlsChannel::flush() {
  auto bytes = session_->take_output();
  if (bytes.empty()) return {};
  return socket_.send_all(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Result<std::size_t> TlsChannel::pull(std::string_view doing) {
  unsigned char buffer[4096];
  std::size_t got = TAVOLK_TRY(socket_.receive(buffer, sizeof buffer, doing));
  if (got > 0) session_->put_input(std::as_bytes(std::span(buffer, got)));
  return got;
}

// The length field counts itself, so it is 8: four bytes of length and four of code. The one-byte
// read leaves anything after the answer in the socket for the handshake to pull. An answer other
// than 'S', or a close without one, ends in an error, with no fallback to plain text.
Result<void> request_tls(Socket& socket) {
  unsigned char ssl_request[8];
  put_u32(ssl_request, 8);
  put_u32(ssl_request + 4, kSslRequestCode);
  TAVOLK_CHECK(socket.send_all(ssl_request, sizeof ssl_request));
  unsigned char answer = 0;
  std::size_t got = TAVOLK_TRY(socket.receive(&answer, 1, "error connecting to server"));
  if (got == 0 || answer != 'S')
    return fail(connection_error("server does not support SSL, but SSL was required"));
  return {};
}

}  // namespace tavolk::postgres
