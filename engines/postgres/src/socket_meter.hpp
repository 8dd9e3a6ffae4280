// What a connection has read from the server. libpq reads a row whole before it hands it
// over, into an input buffer that never shrinks, and once it has seen a long message's length
// it reads on for as long as bytes keep arriving. So the engine takes libpq's own reads from
// the socket: libpq's import of recv() is pointed, once per process, at a function of ours
// that passes every call on and, for the connection of a meter that the calling thread has
// open, counts what it returns and returns nothing past the meter's limit. That holds on
// every transport alike: TCP, TLS (libpq's TLS layer reads through the same recv()) and a
// Unix-domain socket; libpq never holds more than the limit of one request's answer.
//
// Thread safety: a ReadMeter belongs to the thread that made it, which must be the thread
// that drives its connection; meters of one thread nest.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavolk::postgres {

// True once libpq's reads go through the meter (done by the first meter); false where
// libpq's import could not be found, where nothing is counted.
bool libpq_reads_metered();

class ReadMeter {
 public:
  // Counts what libpq reads from `conn`'s socket on this thread while this is the thread's
  // latest meter, and reads at most `limit` bytes past each mark.
  ReadMeter(PGconn* conn, std::uint64_t limit);
  ~ReadMeter();
  ReadMeter(const ReadMeter&) = delete;
  ReadMeter& operator=(const ReadMeter&) = delete;

  // Counts afresh from here.
  void mark();
  // The same, reading at most `limit` bytes past the new mark.
  void mark(std::uint64_t limit);
  // The bytes read since the mark.
  std::uint64_t since_mark() const { return read_ - mark_; }
  // All bytes this meter counted.
  std::uint64_t total() const { return read_; }
  // True once more than the limit was read since the mark, or a read was held back for it.
  bool over() const { return held_back_ || since_mark() > limit_; }
  // Before the connection is closed: nothing counts after.
  void detach() { conn_ = nullptr; }

  // The hook's side: whether a read of `socket` is this meter's, and that read.
  bool counts(int socket) const;
  long receive(int socket, void* buffer, unsigned long length, int flags);

 private:
  PGconn* conn_;
  std::uint64_t limit_;
  std::uint64_t read_ = 0;
  std::uint64_t mark_ = 0;
  bool held_back_ = false;
  ReadMeter* outer_;  // the thread's meter before this one
};

enum class Readiness { Readable, Woken, TimedOut, Failed };

// Waits until the connection has something to read (TLS may already hold decrypted bytes),
// `wake_fd` is readable (when it is not -1) or `until` has passed (when given).
Readiness wait_readable(PGconn* conn, int wake_fd,
                        std::optional<std::chrono::steady_clock::time_point> until);

}  // namespace tavolk::postgres
