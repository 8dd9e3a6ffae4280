// RESP: reply values as the server sends them, the command encoder, and the reply reader
// that turns a byte stream into one reply at a time.
//
// The reader keeps what its limits allow while it reads: at most `keep_elements` elements of
// every aggregate and `keep_bulk_bytes` bytes of every bulk string, the rest counted and
// read past, never stored. Bulk strings remember their whole length and whether all of it
// was valid UTF-8. An error value anywhere inside a reply makes the whole reply a failure
// with that error's text; the reader still reads the reply to its end so that the next
// reply on the stream starts where it should. A push frame between an attribute and the
// value it annotates is out of band and read past, whether the reply is kept or skipped.
//
// Thread safety: values are plain data; a reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/request_budget.hpp"

namespace tavolk::redis {

struct RespValue {
  enum class Kind : std::uint8_t {
    Null,
    Integer,
    Bulk,
    Array,
    Simple,
    Ok,
    Map,
    Attribute,
    Set,
    Double,
    Boolean,
    Verbatim,
    BigNumber,
    Push,
    Error,
  };

  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  // Bulk: the bytes kept; Simple/Verbatim/Error: the text; BigNumber: the digits with an
  // optional "-"; Push: the push kind.
  std::string text;
  std::string format;  // Verbatim: the three-letter format
  // Array/Set/Push: the elements kept. Map/Attribute: keys and values alternating.
  std::vector<RespValue> items;
  // Bulk: the whole length in bytes. Aggregates: the whole number of elements (of pairs for
  // a map or an attribute), however many were kept.
  std::uint64_t total = 0;
  bool utf8_valid = true;  // Bulk: all `total` bytes are valid UTF-8
  // Bulk, Simple: bytes past the reader's limit were dropped, `text` is only the start.
  bool cut = false;
  // Attribute: the value the attribute pairs annotate.
  std::shared_ptr<const RespValue> annotated;

  static RespValue null() { return {}; }
  static RespValue of_integer(std::int64_t value);
  static RespValue of_bulk(std::string bytes);
  static RespValue of_simple(std::string text);
  static RespValue of_list(Kind kind, std::vector<RespValue> items);

  bool is_list() const { return kind == Kind::Array || kind == Kind::Set || kind == Kind::Push; }
};

// The bytes of one command in the RESP array-of-bulk-strings form.
std::string encode_command(const std::vector<std::string>& args);
// The same, appended to `out`: a pipeline built this way holds each argument once, in its bytes.
void append_command(std::string& out, std::initializer_list<std::string_view> args);

// The failure of a reply that holds more than its `keep_total_bytes`.
inline constexpr std::string_view kReplyTooLarge = "the reply is too large to read";
// The failure of a reply whose string is longer than `keep_bulk_bytes` where it must be whole.
inline constexpr std::string_view kStringTooLong = "the reply holds a string too long to read";
// The start of the failure of a reply that would take more than the request's budget.
inline constexpr std::string_view kReplyDoesNotFit = "the reply does not fit: ";

// How much of a reply is kept, and what happens past that.
struct ReadLimits {
  // Replies nested deeper than this are refused (read past, reported as an error). Redis 7's
  // COMMAND INFO of a container command nests eight levels.
  static constexpr std::size_t kMaxDepth = 32;

  std::uint64_t keep_elements = 0;
  std::uint64_t keep_bulk_bytes = 0;
  // Simple strings when `truncate` is on (a line is read whole up to 1 MiB, then cut).
  std::uint64_t keep_line_bytes = std::numeric_limits<std::uint64_t>::max();
  // The sum of kept bulk bytes plus a fixed cost per kept value; past it the reply fails.
  std::uint64_t keep_total_bytes = 0;
  // True: elements and bytes past the per-value limits are dropped and counted (the
  // console). False: a reply that does not fit fails (the views need whole replies).
  bool truncate = false;

  // Views: whole replies up to 64 MiB of kept data.
  static ReadLimits whole();
  // The console: 1000 elements per aggregate, 64 KiB per bulk string, 32 MiB in all.
  static ReadLimits console();
  // A reply that is one short value (TYPE, PTTL, MEMORY USAGE): at most `text_bytes` of a
  // string and no element of an aggregate are kept, the rest is read past and counted, so a
  // server cannot make a pipeline of them hold more than a few bytes each.
  static ReadLimits short_value(std::uint64_t text_bytes);
};

// Where the reader takes its bytes from. read_some blocks until at least one byte is there
// and throws TransportFailure when the stream fails or ends.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read_some(char* data, std::size_t size) = 0;
};

// A failure of the stream under the reader (not of one reply).
struct TransportFailure {
  enum class Kind { Io, Timeout, Dropped };
  Kind kind;
  std::string text;
};

// One reply, or the reason it is not a value: an error value (server error, possibly
// nested) or a reply that broke a limit. `fatal` means the stream can no longer be trusted
// (malformed framing) and the connection must be dropped.
struct ReplyOutcome {
  std::optional<RespValue> value;
  std::string error;
  bool server_error = false;  // the error came from the server
  bool fatal = false;
};

class RespReader {
 public:
  explicit RespReader(ByteSource& source);

  // Reads exactly one reply. Throws TransportFailure when the stream fails. What it keeps is
  // charged to the calling thread's request budget as it is allocated; a reply that would
  // leave the request less than kRoomToRead fails like one past its limits, read past and kept
  // by nothing, so the stream stays in step. An allocation refused all the same (a line read
  // whole before it is judged) ends the reply as fatal: where it stopped, the framing is lost.
  ReplyOutcome read(const ReadLimits& limits);
  // Reads the reply to a request: push frames in front of it are read past and dropped
  // (bounded like skipped values: nothing of them is kept). No request of this client
  // subscribes, so a push is never the answer to one; taken as one, it would hand every
  // later request the reply of the one before. A push whose framing is broken is fatal.
  ReplyOutcome read_reply(const ReadLimits& limits);

  // What a value may take beyond what it is judged by before the reader judges it again: a
  // line read whole (1 MiB, with the string's growth and a copy made valid UTF-8).
  static constexpr std::size_t kRoomToRead = 8u << 20;
  // Bytes taken from the source that no reply has read yet.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  friend class ReplyParser;
  char next_byte();
  char peek_byte();
  std::string read_line(std::size_t max);
  void read_exact(char* data, std::size_t size);
  void fill();

  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Incremental UTF-8 validity over bytes fed in pieces.
class Utf8Validator {
 public:
  void feed(std::string_view bytes);
  // True when everything fed so far is valid and no sequence is left open.
  bool valid() const { return !failed_ && need_ == 0; }

 private:
  bool failed_ = false;
  int need_ = 0;
  unsigned char lower_ = 0x80;
  unsigned char upper_ = 0xBF;
};

}  // namespace tavolk::redis
