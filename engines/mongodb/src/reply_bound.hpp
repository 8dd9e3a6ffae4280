// The byte bound on what the driver reads for one reply.
//
// libmongoc 1.23 reads a whole reply into memory before anything of ours sees it, and holds it
// about three times while it does (its read buffer, the message, the reply document). Its only
// bound is the maxMessageSizeBytes the server's hello declared: 48 MB from a real server, up
// to 2 GB from a hostile one, and its monitors' handshakes read whatever length arrives. So
// every stream the driver opens on a pool, the monitors' included, is made by the driver's
// own stream maker (plain TCP, TLS or a Unix socket) and wrapped in one that reads the length
// of each message as it passes and fails the read that completes a length beyond
// kLargestReplyBytes, before the driver has allocated anything for the message. The driver
// then closes that connection as it does after any network error.
//
// What the driver allocates for a reply is its own (malloc), which the request's budget does not
// see. So while a driver call of the engine runs (a ReplyCharge), each reply its thread reads is
// held against the thread's request budget at its length, three times over, before the driver
// allocates anything for it; a reply that does not fit beside what the request holds is refused
// like one beyond the bound. A monitor's thread works for no request and is bounded by the bound
// alone.
//
// A compressed reply (OP_COMPRESSED) is refused too, at its opcode: the engine asks for no
// compression, and libmongoc 1.23 inflates one it never negotiated into a block of whatever
// size the reply declares, which a hostile server sets to gigabytes behind a small message.
// The opcode is read with the header, before the driver has looked at any of the message.
//
// Thread safety: a stream is used by one thread at a time (the driver's rule); refusals are
// counted per thread and per pool, so a ReplyWatch tells the reads of the thread that made it
// from those of the pool's other threads.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavolk/core/request_budget.hpp"

namespace tavolk::mongodb {

// A server's reply is one document of at most 16 MiB + 16 KiB (the server's internal BSON
// limit: a batch holding one document at the 16 MiB limit, with the cursor fields around it)
// in one message: its 16-byte header, an OP_MSG's flag bits, section kind and checksum or an
// OP_REPLY's 20 bytes of cursor fields. The engine asks for no compression, so the length on
// the wire is the reply's. No real answer is refused; a bound tied to the 8 MiB result cap
// would refuse some, since one document of a batch may hold 16 MiB of BSON whose JSON is
// smaller (arrays carry their indexes as keys in BSON).
inline constexpr std::size_t kLargestReplyDocumentBytes = 16 * 1024 * 1024 + 16 * 1024;
inline constexpr std::size_t kReplyFramingBytes = 64;
inline constexpr std::size_t kLargestReplyBytes = kLargestReplyDocumentBytes + kReplyFramingBytes;

inline constexpr std::string_view kReplyTooLargeMessage =
    "MongoDB sent a reply larger than 16 MiB, more than a server sends; it was refused and "
    "the connection closed.";
inline constexpr std::string_view kReplyOverBudgetMessage =
    "MongoDB sent a reply larger than this request can still hold; it was refused and the "
    "connection closed.";
inline constexpr std::string_view kCompressedReplyMessage =
    "MongoDB sent a compressed reply, which this connection never asked for; it was refused and "
    "the connection closed.";

// The refusals a pool's streams made, all of them and those of compressed replies.
struct ReplyRefusals {
  std::atomic<std::uint64_t> all{0};
  std::atomic<std::uint64_t> compressed{0};
};

// The bound on the streams of one pool, and the refusals they made on any thread (its
// monitors' included). Must outlive the pool: its monitors make streams until it is destroyed.
class ReplyBound {
 public:
  // `stream_settings` is a client made from the pool's URI and never used for a command: the
  // driver's stream maker reads its TLS options. Taken over.
  explicit ReplyBound(mongoc_client_t* stream_settings);
  ~ReplyBound();
  ReplyBound(const ReplyBound&) = delete;
  ReplyBound& operator=(const ReplyBound&) = delete;

  // Makes every connection of `pool` through the bounded stream; before its first pop.
  void install(mongoc_client_pool_t* pool);

  mongoc_client_t* stream_settings() const { return stream_settings_; }
  const ReplyRefusals& refusals() const { return refusals_; }
  ReplyRefusals& refusals() { return refusals_; }

 private:
  mongoc_client_t* stream_settings_;
  ReplyRefusals refusals_;
};

// Wraps `base` (taken over) in the bounded stream, whose refusals also count in `refusals`.
// Nothing when the wrapper cannot be made (`base` is destroyed then).
mongoc_stream_t* bounded_stream_new(mongoc_stream_t* base, ReplyRefusals& refusals) noexcept;

// libmongoc 1.23 holds a reply up to three times while it reads it: its stream's read buffer,
// the message read from that buffer and the reply document.
inline constexpr std::size_t kReplyCopies = 3;

// While it lasts, the replies that the calling thread's driver calls read are held against the
// thread's request budget, kReplyCopies times the largest of them (a later reply of the call,
// a cursor's next batch, takes the place of the one before), and given back when it ends.
// Neither copied nor moved: the thread's driver calls find it where it was made.
class ReplyCharge {
 public:
  ReplyCharge() noexcept;
  ~ReplyCharge();

  // Holds a reply of `bytes`; false, holding no more, when it does not fit.
  bool hold(std::size_t bytes) noexcept;

 private:
  BudgetHold hold_;
  ReplyCharge* previous_;
};

// Which refusal came since a watch was made, before a driver call: one of the calling
// thread's own reads (the call's reply), or only one elsewhere on the pool (a monitor's
// handshake or heartbeat, or another call), which a failed call may then be owed to.
enum class Refusal { kNone, kThisCall, kElsewhere };

class ReplyWatch {
 public:
  explicit ReplyWatch(const ReplyBound& bound);
  Refusal refusal() const;
  // Whether the refusal refusal() names was of a compressed reply rather than a long one.
  bool compressed() const;
  // Whether the call's own reply was refused for what its request could still hold.
  bool over_budget() const;
  // The text of a refusal that is not the call's own result beyond the cap: the compressed
  // reply's, the one beyond the request's budget, or the oversized reply's.
  std::string_view message() const;

 private:
  const ReplyBound& bound_;
  std::uint64_t thread_start_;
  std::uint64_t thread_compressed_start_;
  std::uint64_t thread_over_budget_start_;
  std::uint64_t pool_start_;
  std::uint64_t pool_compressed_start_;
};

}  // namespace tavolk::mongodb
