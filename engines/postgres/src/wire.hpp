// The engine's own short exchanges with the server, beside libpq: a socket whose every step
// ends by one deadline and never raises SIGPIPE, and TLS over memory buffers on top of it that
// checks the certificate the way the session's connections do. Used by the cancel request
// and by the empty-password login check.
//
// Thread safety: a Socket and its TlsChannel belong to one thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavolk/core/error.hpp"
#include "tavolk/core/tls.hpp"

namespace tavolk::postgres {

// OpenSSL's first queued error as text (the queue is cleared).
std::string openssl_text();

// Writes `value` big-endian, as every length and code of the protocol is.
void put_u32(unsigned char* out, std::uint32_t value);

class Socket {
 public:
  // `what` names what is sent, for error texts ("the cancel request").
  Socket(std::chrono::steady_clock::time_point deadline, std::string what)
      : deadline_(deadline), what_(std::move(what)) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // TCP to the numeric `ip_address`, or, without one and with a `host` that is a folder,
  // the server's Unix socket in it. Connection on failure.
  Result<void> connect(const std::string& ip_address, const std::string& host, std::uint16_t port);
  // Sends every byte; fails at the deadline.
  Result<void> send_all(const unsigned char* data, std::size_t size);
  // Reads what is there, waiting for it until the deadline; 0 at the end of the stream.
  Result<std::size_t> receive(unsigned char* data, std::size_t size, std::string_view doing);
  const std::string& what() const { return what_; }
  // True once the deadline has passed, as the waits count it (in whole milliseconds).
  bool expired() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                 std::chrono::steady_clock::now())
               .count() <= 0;
  }

 private:
  static std::string errno_text();
  Result<void> connect_to(int family, const sockaddr* address, socklen_t length);
  Result<void> wait(short events, std::string_view doing);

  std::chrono::steady_clock::time_point deadline_;
  std::string what_;
  int fd_ = -1;
};

// Sends the SSLRequest and reads the answer; Connection unless the server agrees.
Result<void> request_tls(Socket& socket);

// TLS over core's memory-BIO session: the socket work stays ours (deadline, no SIGPIPE).
class TlsChannel {
 public:
  explicit TlsChannel(Socket& socket) : socket_(socket) {}

  // Verifies the chain against `ca_file` and the certificate against `host` (a name or an
  // IP address).
  Result<void> handshake(const std::string& ca_file, const std::string& host);
  Result<void> write(const unsigned char* data, int size);
  // Reads up to `size` bytes of plain text; 0 when the server closed.
  Result<std::size_t> read(unsigned char* data, int size, std::string_view doing);
  // Reads until the server closes; what it sends is dropped.
  Result<void> drain();

 private:
  Result<void> flush();
  // Moves bytes from the socket into the TLS session; 0 at the end of the stream.
  Result<std::size_t> pull(std::string_view doing);

  Socket& socket_;
  std::optional<tls::MemoryTlsSession> session_;
};

}  // namespace tavolk::postgres
