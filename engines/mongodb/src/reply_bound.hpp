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
// Thread safety: a stream is used by one thread at a time (the driver's rule); refusals are
// counted per thread, so a ReplyWatch sees only the reads of the thread that made it.
#pragma once

#include <mongoc/mongoc.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavolk::mongodb {

// A server's reply is one document of at most 16 MiB + 16 KiB (the server's internal BSON
// limit, which a batch of documents of 16 MiB each may reach) in one message: its 16-byte
// header, an OP_MSG's flag bits, section kind and checksum or an OP_REPLY's 20 bytes of
// cursor fields. No real answer is refused; a lower bound tied to the 8 MiB result cap would
// be, since a single document of a batch may itself hold 16 MiB of BSON and less JSON.
inline constexpr std::size_t kLargestReplyDocumentBytes = 16 * 1024 * 1024 + 16 * 1024;
inline constexpr std::size_t kReplyFramingBytes = 64;
inline constexpr std::size_t kLargestReplyBytes = kLargestReplyDocumentBytes + kReplyFramingBytes;

inline constexpr std::string_view kReplyTooLargeMessage =
    "MongoDB sent a reply larger than 16 MiB, more than a server sends; it was refused and "
    "the connection closed.";

// Makes every connection of `pool` through the bounded stream. `stream_settings` is a client
// made from the pool's URI and never used for a command: the driver's stream maker reads its
// TLS options. Call before the pool's first pop; `stream_settings` must outlive the pool.
void bound_replies(mongoc_client_pool_t* pool, mongoc_client_t* stream_settings);

// Wraps `base` (taken over) in the bounded stream.
mongoc_stream_t* bounded_stream_new(mongoc_stream_t* base);

// Whether a read on this thread refused a reply since the watch was made: made before a
// driver call, it tells afterwards whether that call failed because of the bound.
class ReplyWatch {
 public:
  ReplyWatch();
  bool refused() const;

 private:
  std::uint64_t start_;
};

}  // namespace tavolk::mongodb
