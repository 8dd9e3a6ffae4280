// The RESP client: one connection to a Redis-protocol server that several threads use at
// once. Requests are written in the order they arrive and the server answers in that order,
// so a queue of waiting slots pairs every reply with its request. A request that gives up
// (its time limit ran out) keeps its slot: the reader still takes its reply off the stream
// and drops it, so every later reply still reaches the request that sent it.
//
// Thread safety: every public operation may be called from several threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "resp.hpp"
#include "tavolk/core/request_budget.hpp"
#include "tavolk/core/result.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::redis {

struct RespError {
  enum class Kind {
    Io,       // the socket failed
    Timeout,  // no reply (or no connection) within the time limit
    Dropped,  // the server closed the connection, or it was closed here
    Server,   // an error value from the server, possibly inside the reply
    Reply,    // a reply that could not be read as asked, or that broke a limit
  };

  RespError() = default;
  // The text reaches the console, the views and the query history, which hold only valid
  // UTF-8; a server may send any bytes, so each invalid sequence becomes U+FFFD here.
  RespError(Kind kind, std::string_view text) : kind(kind), text(to_valid_utf8(text)) {}

  Kind kind = Kind::Io;
  std::string text;

  // The transport failures after which the connection is no use any more.
  bool transport() const {
    return kind == Kind::Io || kind == Kind::Timeout || kind == Kind::Dropped;
  }
};

template <class T>
using RespResult = Expected<T, RespError>;

struct RespSettings {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  // The name the server certificate must carry (the configured host, also through a tunnel).
  std::string tls_server_name;
  // Trust anchors for TLS; empty means the system's.
  std::string ca_file;
  std::int64_t database = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct RespTimeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds reply{15000};
};

class Transport;

class RespConnection {
 public:
  // Connects, authenticates (AUTH user password, or AUTH password) and selects the database,
  // all within timeouts.connect. Fails with the client's text for the user.
  static RespResult<std::shared_ptr<RespConnection>> open(const RespSettings& settings,
                                                          const RespTimeouts& timeouts);
  ~RespConnection();
  RespConnection(const RespConnection&) = delete;
  RespConnection& operator=(const RespConnection&) = delete;

  // Sends one command and waits for its reply within the reply time limit. An error value
  // anywhere in the reply fails the command with the server's text.
  RespResult<RespValue> command(const std::vector<std::string>& args,
                                const ReadLimits& limits = ReadLimits::whole());
  // Writes all commands at once (not a transaction) and waits for their replies in command
  // order. The whole batch fails when the connection fails, the time limit runs out, or any
  // command gets an error reply.
  RespResult<std::vector<RespValue>> pipeline(const std::vector<std::vector<std::string>>& commands,
                                              const ReadLimits& limits = ReadLimits::whole());
  // The same, but the wait also ends at `stop` when that comes first (a view's own time
  // limit); the reply that comes later is dropped like any other given up on.
  RespResult<RespValue> command(const std::vector<std::string>& args,
                                std::chrono::steady_clock::time_point stop);
  RespResult<std::vector<RespValue>> pipeline(const std::vector<std::vector<std::string>>& commands,
                                              std::chrono::steady_clock::time_point stop);
  // The same, with each reply read within limits of its own: `limits` holds one entry per
  // command, or one for all of them.
  RespResult<RespValue> command(const std::vector<std::string>& args, const ReadLimits& limits,
                                std::chrono::steady_clock::time_point stop);
  RespResult<std::vector<RespValue>> pipeline(const std::vector<std::vector<std::string>>& commands,
                                              const std::vector<ReadLimits>& limits,
                                              std::chrono::steady_clock::time_point stop);
  // The same for commands encoded beforehand (append_command): a pipeline over keys holds each
  // key once, in the bytes it writes.
  struct Encoded {
    std::string bytes;
    std::size_t count = 0;
  };
  RespResult<std::vector<RespValue>> pipeline(const Encoded& commands,
                                              const std::vector<ReadLimits>& limits,
                                              std::chrono::steady_clock::time_point stop);
  // Closes the connection; waiting and later requests fail as dropped.
  void close();
  bool broken() const;

 private:
  struct Slot {
    ReadLimits limits;
    // The budget of the request that sent it, taken on the thread that makes the slot: the
    // reader works for that request while it reads the reply, so that what it keeps of it is
    // charged there.
    RequestBudget budget = RequestBudget::current();
    bool done = false;
    bool abandoned = false;
    std::optional<RespValue> value;
    std::optional<RespError> error;
  };

  RespConnection(std::unique_ptr<Transport> transport, std::chrono::milliseconds reply_limit);
  RespResult<std::vector<RespValue>> exchange(const std::vector<std::vector<std::string>>& commands,
                                              const std::vector<ReadLimits>& limits,
                                              std::chrono::steady_clock::time_point deadline);
  RespResult<std::vector<RespValue>> exchange(const Encoded& commands,
                                              const std::vector<ReadLimits>& limits,
                                              std::chrono::steady_clock::time_point deadline);
  void read_loop();
  void break_connection(RespError error);

  std::unique_ptr<Transport> transport_;
  std::chrono::milliseconds reply_limit_;
  // Keeps the order of the queue and of the bytes on the wire alike. Timed: a request waits
  // for another's write only as long as its own deadline allows.
  std::timed_mutex write_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Slot>> pending_;
  std::optional<RespError> broken_;
  bool stopping_ = false;
  std::thread reader_;
};

// Readers of a reply in the shapes the views ask for; each fails with Kind::Reply.
// Text: a bulk string of valid UTF-8, a simple string, OK, an integer, a double or a
// verbatim string.
RespResult<std::string> reply_as_text(const RespValue& value);
// What reply_int reads (an integer, a trimmed decimal text, a double cut toward zero).
RespResult<std::int64_t> reply_as_int(const RespValue& value);
// Null gives nothing; otherwise as reply_as_int.
RespResult<std::optional<std::int64_t>> reply_as_optional_int(const RespValue& value);
RespResult<std::vector<std::string>> reply_as_texts(const RespValue& value);
RespResult<std::pair<std::string, std::string>> reply_as_text_pair(const RespValue& value);
// A SCAN reply: the next cursor and the keys as the bytes the server sent, moved out of it.
RespResult<std::pair<std::uint64_t, std::vector<std::string>>> reply_as_scan(RespValue value);

// The shortest decimal text that reads back as `value`, without an exponent; "inf", "-inf",
// "NaN" for the values that are not finite.
std::string double_text(double value);

}  // namespace tavolk::redis
