// What the console connection has read from the server. libpq reads a row whole before it
// hands it over, into an input buffer that never shrinks, and once it has seen a long
// message's length it reads on for as long as bytes keep arriving. The console marks the
// count at every result and stops the connection when one row has taken more than the
// answer could hold:
// - over TLS a filter below libpq's TLS layer counts what it reads from the socket and
//   refuses to read past the limit, so libpq never holds more than that of one row;
// - over TCP without TLS the kernel's count of received bytes is watched between libpq's
//   reads, which may each take on what arrives meanwhile;
// - a Unix-domain socket keeps no count: the row is read whole.
//
// Thread safety: used by the thread that reads the connection.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavolk::postgres {

// Puts the counting filter under the TLS layer of a connection that uses TLS; nothing for
// one that does not. Once per connection, right after it opened.
void install_tls_read_meter(PGconn* conn);

class ReadMeter {
 public:
  // Counts for `conn`, and (over TLS) reads at most `limit` bytes past each mark.
  ReadMeter(PGconn* conn, std::uint64_t limit);
  ~ReadMeter();
  ReadMeter(const ReadMeter&) = delete;
  ReadMeter& operator=(const ReadMeter&) = delete;

  // Counts afresh from here.
  void mark();
  // The bytes read since the mark; 0 where nothing counts them.
  std::uint64_t since_mark() const;
  // True once more than the limit was read since the mark, or the TLS filter held back.
  bool over() const;
  // Before the connection is closed: the filter goes with it, and nothing counts after.
  void detach();

 private:
  std::optional<std::uint64_t> now() const;
  struct TlsCount* tls_ = nullptr;
  int socket_ = -1;
  std::uint64_t limit_;
  std::optional<std::uint64_t> mark_;
};

enum class Readiness { Readable, Woken, TimedOut, Failed };

// Waits until the connection has something to read (TLS may already hold decrypted bytes),
// `wake_fd` is readable (when it is not -1) or `until` has passed (when given).
Readiness wait_readable(PGconn* conn, int wake_fd,
                        std::optional<std::chrono::steady_clock::time_point> until);

}  // namespace tavolk::postgres
