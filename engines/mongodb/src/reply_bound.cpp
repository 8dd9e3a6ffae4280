#include "reply_bound.hpp"

#include <algorithm>
#include <cerrno>
#include <new>

#include "tavolk/core/request_budget.hpp"

// Both are exported by libmongoc 1.23 but declared only in its private headers. The first is
// the stream maker a client uses unless told otherwise; its user data is a client, of which
// it reads the TLS options. The second sets a pool's stream maker, which every client the
// pool makes and every monitor of its servers then use (the public setter takes one client,
// leaving the monitors' connections on the driver's own).
extern "C" {
mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                        const mongoc_host_list_t* host,
                                                        void* user_data, bson_error_t* error);
void _mongoc_client_pool_set_stream_initiator(mongoc_client_pool_t* pool,
                                              mongoc_stream_initiator_t initiator, void* context);
}

namespace tavolk::mongodb {

namespace {

// Every message starts with a 16-byte header: its length (which counts the header itself), two
// ids and its opcode.
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kLengthBytes = 4;
constexpr std::size_t kOpcodeAt = 12;
constexpr std::uint32_t kOpCompressed = 2012;

// A type of our own: the driver casts a stream by its type (TLS = 5 and so on).
constexpr int kBoundedStreamType = 0x7462;

thread_local std::uint64_t t_refusals = 0;
thread_local std::uint64_t t_compressed_refusals = 0;
thread_local std::uint64_t t_over_budget_refusals = 0;
// The charge of the driver call the thread runs, if any.
thread_local ReplyCharge* t_charge = nullptr;

std::uint32_t little_endian(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
         (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

// The wrapper; `stream` first, as the driver sees only that.
struct BoundedStream {
  mongoc_stream_t stream;
  mongoc_stream_t* base;
  ReplyRefusals* pool_refusals;
  std::uint8_t header[kHeaderBytes] = {};
  std::size_t header_read = 0;
  std::size_t message_left = 0;  // bytes of the current message after its header
  bool refused = false;
  bool compressed = false;   // what `refused` refused: a compressed message,
  bool over_budget = false;  // or one the calling thread's request could not hold

  // Follows the message boundaries through `size` bytes read; false at a length beyond the
  // bound (or shorter than a header, which no message is) or at a compressed message's opcode.
  bool pass(const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
      if (message_left > 0) {
        const std::size_t skipped = std::min(size, message_left);
        message_left -= skipped;
        bytes += skipped;
        size -= skipped;
        continue;
      }
      header[header_read++] = *bytes++;
      --size;
      if (header_read == kLengthBytes) {
        const std::uint32_t total = little_endian(header);
        if (total < kHeaderBytes || total > kLargestReplyBytes) return false;
        if (t_charge != nullptr && !t_charge->hold(total)) {
          over_budget = true;
          return false;
        }
      }
      if (header_read < kHeaderBytes) continue;
      header_read = 0;
      if (little_endian(header + kOpcodeAt) == kOpCompressed) {
        compressed = true;
        return false;
      }
      message_left = little_endian(header) - kHeaderBytes;
    }
    return true;
  }
};

BoundedStream* self(mongoc_stream_t* stream) {
  return reinterpret_cast<BoundedStream*>(stream);
}

ssize_t bounded_readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
                      int32_t timeout_msec) {
  BoundedStream* s = self(stream);
  if (s->refused) {
    errno = EMSGSIZE;
    return -1;
  }
  const ssize_t read = mongoc_stream_readv(s->base, iov, iovcnt, min_bytes, timeout_msec);
  if (read <= 0) return read;
  auto left = static_cast<std::size_t>(read);
  for (size_t i = 0; i < iovcnt && left > 0; ++i) {
    const std::size_t filled = std::min(left, iov[i].iov_len);
    left -= filled;
    if (!s->pass(static_cast<const std::uint8_t*>(iov[i].iov_base), filled)) {
      // The driver learns no length and sees no opcode: it reports a failed read and drops the
      // connection.
      s->refused = true;
      ++t_refusals;
      ++s->pool_refusals->all;
      if (s->compressed) {
        ++t_compressed_refusals;
        ++s->pool_refusals->compressed;
      }
      if (s->over_budget) ++t_over_budget_refusals;
      errno = EMSGSIZE;
      return -1;
    }
  }
  return read;
}

void bounded_destroy(mongoc_stream_t* stream) {
  mongoc_stream_destroy(self(stream)->base);
  delete self(stream);
}

void bounded_failed(mongoc_stream_t* stream) {
  mongoc_stream_failed(self(stream)->base);
  delete self(stream);
}

int bounded_close(mongoc_stream_t* stream) {
  return mongoc_stream_close(self(stream)->base);
}

int bounded_flush(mongoc_stream_t* stream) {
  return mongoc_stream_flush(self(stream)->base);
}

ssize_t bounded_writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt,
                       int32_t timeout_msec) {
  return mongoc_stream_writev(self(stream)->base, iov, iovcnt, timeout_msec);
}

int bounded_setsockopt(mongoc_stream_t* stream, int level, int optname, void* optval,
                       mongoc_socklen_t optlen) {
  return mongoc_stream_setsockopt(self(stream)->base, level, optname, optval, optlen);
}

mongoc_stream_t* bounded_base(mongoc_stream_t* stream) {
  return self(stream)->base;
}

bool bounded_check_closed(mongoc_stream_t* stream) {
  return mongoc_stream_check_closed(self(stream)->base);
}

bool bounded_timed_out(mongoc_stream_t* stream) {
  return mongoc_stream_timed_out(self(stream)->base);
}

bool bounded_should_retry(mongoc_stream_t* stream) {
  return mongoc_stream_should_retry(self(stream)->base);
}

// Called by the driver, from C: nothing may be thrown through it.
mongoc_stream_t* bounded_initiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                   void* context, bson_error_t* error) noexcept {
  auto* bound = static_cast<ReplyBound*>(context);
  mongoc_stream_t* base =
      mongoc_client_default_stream_initiator(uri, host, bound->stream_settings(), error);
  if (base == nullptr) return nullptr;
  mongoc_stream_t* bounded = bounded_stream_new(base, bound->refusals());
  if (bounded == nullptr)
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                   "Out of memory for a connection to the server.");
  return bounded;
}

}  // namespace

mongoc_stream_t* bounded_stream_new(mongoc_stream_t* base, ReplyRefusals& refusals) noexcept {
  // A connection's few bytes, made for the request whose call opens it: charged softly, as the
  // driver's C frames lie between here and any code that could take a refusal.
  RequestBudget::Soft soft;
  auto* s = new (std::nothrow) BoundedStream{};
  if (s == nullptr) {
    mongoc_stream_destroy(base);
    return nullptr;
  }
  s->base = base;
  s->pool_refusals = &refusals;
  mongoc_stream_t& v = s->stream;
  v.type = kBoundedStreamType;
  v.destroy = bounded_destroy;
  v.close = bounded_close;
  v.flush = bounded_flush;
  v.writev = bounded_writev;
  v.readv = bounded_readv;
  v.setsockopt = bounded_setsockopt;
  v.get_base_stream = bounded_base;
  v.check_closed = bounded_check_closed;
  // No poll of its own: the driver polls the innermost stream, found through get_base_stream.
  v.poll = nullptr;
  v.failed = bounded_failed;
  v.timed_out = bounded_timed_out;
  v.should_retry = bounded_should_retry;
  return &s->stream;
}

ReplyBound::ReplyBound(mongoc_client_t* stream_settings) : stream_settings_(stream_settings) {}

ReplyBound::~ReplyBound() {
  mongoc_client_destroy(stream_settings_);
}

void ReplyBound::install(mongoc_client_pool_t* pool) {
  _mongoc_client_pool_set_stream_initiator(pool, bounded_initiator, this);
}

ReplyCharge::ReplyCharge() noexcept : hold_(RequestBudget::current()), previous_(t_charge) {
  t_charge = this;
}

ReplyCharge::~ReplyCharge() {
  t_charge = previous_;
}

bool ReplyCharge::hold(std::size_t bytes) noexcept {
  const std::size_t held = kReplyCopies * bytes;
  return held <= hold_.bytes() || hold_.resize(held);
}

ReplyWatch::ReplyWatch(const ReplyBound& bound)
    : bound_(bound),
      thread_start_(t_refusals),
      thread_compressed_start_(t_compressed_refusals),
      thread_over_budget_start_(t_over_budget_refusals),
      pool_start_(bound.refusals().all.load()),
      pool_compressed_start_(bound.refusals().compressed.load()) {}

Refusal ReplyWatch::refusal() const {
  if (t_refusals != thread_start_) return Refusal::kThisCall;
  if (bound_.refusals().all.load() != pool_start_) return Refusal::kElsewhere;
  return Refusal::kNone;
}

bool ReplyWatch::compressed() const {
  switch (refusal()) {
    case Refusal::kThisCall: return t_compressed_refusals != thread_compressed_start_;
    case Refusal::kElsewhere: return bound_.refusals().compressed.load() != pool_compressed_start_;
    case Refusal::kNone: break;
  }
  return false;
}

bool ReplyWatch::over_budget() const {
  return refusal() == Refusal::kThisCall && t_over_budget_refusals != thread_over_budget_start_;
}

std::string_view ReplyWatch::message() const {
  if (compressed()) return kCompressedReplyMessage;
  return over_budget() ? kReplyOverBudgetMessage : kReplyTooLargeMessage;
}

}  // namespace tavolk::mongodb
