/*
 * Carries commands to the server over one connection and hands each reply to the caller waiting
 * for it. Callers on several threads queue a slot per command and write the bytes while holding
 * the write lock; a reader thread takes replies off the stream in the same order and fills the
 * slots. The queue, the slots and the broken state are shared under one mutex, with one condition
 * variable for both sides. Once broken, a connection stays broken and refuses further requests.
 * The functions at the end turn reply values into text, numbers, lists and scan pages, or into an
 * error when the shape does not fit.
 */
#include "client.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "info.hpp"
#include "tavolk/core/text.hpp"
#include "text.hpp"
#include "transport.hpp"

namespace tavolk::redis {
namespace {

// Io leaves the switch by break, so the one return below serves it and also gives the function a
// result on every path.
RespError::Kind kind_of(TransportFailure::Kind kind) {
  switch (kind) {
    case TransportFailure::Kind::Timeout: return RespError::Kind::Timeout;
    case TransportFailure::Kind::Dropped: return RespError::Kind::Dropped;
    case TransportFailure::Kind::Io: break;
  }
  return RespError::Kind::Io;
}

// For replies that arrived intact but have the wrong shape for the caller: the connection itself
// stays usable.
RespError reply_error(std::string text) {
  return RespError{RespError::Kind::Reply, std::move(text)};
}

// The CA file holds a few certificates; anything near this size is not one.
constexpr std::uint64_t kMaxCaFileBytes = 1 << 20;

// The client's trust roots: the system store, or (tests, through RedisOptions) a CA file.
RespResult<tls::ClientContext> trust_for(const std::string& ca_file) {
  tls::TrustRoots roots;
  if (!ca_file.empty()) {
    tls::CaFileRules rules;
    rules.max_bytes = kMaxCaFileBytes;
    rules.unreadable = "could not read the CA file: {}";
    rules.not_a_file = "the CA file is not a file";
    rules.too_large = "the CA file is too large";
    rules.invalid_pem = "the CA file holds a certificate that cannot be read: {}";
    rules.no_certificates = "the CA file holds no certificate";
    auto bundle = tls::load_ca_file(ca_file, rules);
    if (!bundle) return fail(RespError{RespError::Kind::Io, core_error_display(bundle.error())});
    roots = std::move(*bundle);
  }
  auto context = tls::ClientContext::create(roots);
  if (!context) return fail(RespError{RespError::Kind::Io, "TLS: " + context.error().text});
  return std::move(*context);
}

}  // namespace

RespConnection::RespConnection(std::unique_ptr<Transport> transport,
                               std::chrono::milliseconds reply_limit)
    : transport_(std::move(transport)), reply_limit_(reply_limit) {
  // Started in the body, not the initializer list: the loop uses the mutex, the queue and the
  // transport at once, so each must be built first, whatever order the class declares them in.
  reader_ = std::thread([this] { read_loop(); });
}

// The flag and notify end a loop that is waiting for work, and the shutdown is for one in the
// middle of a read. The join comes last, since the loop uses the members until it returns. No
// exchange may still be running on the object.
RespConnection::~RespConnection() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  transport_->shutdown();
  reader_.join();
}

RespResult<std::shared_ptr<RespConnection>> RespConnection::open(const RespSettings& settings,
                                                                 const RespTimeouts& timeouts) {
  // One deadline covers every step. With a limit of 10 s and a TCP connect that took 4 s, TLS,
  // AUTH and SELECT share the remaining 6 s.
  auto deadline = std::chrono::steady_clock::now() + timeouts.connect;
  std::unique_ptr<Transport> transport;
  try {
    transport = connect_tcp(settings.host, settings.port, timeouts.connect);
    if (settings.tls) {
      auto trust = trust_for(settings.ca_file);
      if (!trust) return fail(std::move(trust).error());
      transport = start_tls(std::move(transport), *trust, settings.tls_server_name, deadline,
                            timeouts.connect, timeouts.reply);
    }
  } catch (const TransportFailure& failure) {
    return fail(RespError{kind_of(failure.kind), failure.text});
  }
  // The reader thread runs from here on, so each early return below also stops and joins it, as
  // the last owner goes.
  std::shared_ptr<RespConnection> connection(
      new RespConnection(std::move(transport), timeouts.reply));

  // A user name without a password still signs in as that user (with an empty password),
  // never silently as the default user.
  std::vector<std::vector<std::string>> setup;
  if (settings.username)
    setup.push_back({"AUTH", *settings.username, settings.password.value_or("")});
  else if (settings.password)
    setup.push_back({"AUTH", *settings.password});
  // A new connection starts in database 0, so that one needs no SELECT.
  if (settings.database != 0) setup.push_back({"SELECT", std::to_string(settings.database)});
  for (const auto& command : setup) {
    // Sent one at a time, not as a pipeline: SELECT goes out after AUTH was accepted, and the
    // first refusal ends the opening with its own error.
    auto reply = connection->exchange({command}, {ReadLimits::whole()}, deadline);
    if (!reply) {
      auto error = std::move(reply).error();
      // exchange words a timeout with the reply limit, but the time that ran out here is the
      // connect limit.
      if (error.kind == RespError::Kind::Timeout)
        error.text = "could not set up the connection within " + limit_text(timeouts.connect);
      return fail(std::move(error));
    }
  }
  return connection;
}

void RespConnection::read_loop() {
  // Kept for the whole loop, because it may already hold bytes of the next reply when it finishes
  // one; a new reader for each reply would lose them.
  RespReader reader(*transport_);
  for (;;) {
    std::shared_ptr<Slot> slot;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || broken_ || !pending_.empty(); });
      if (stopping_ || broken_) return;
      // The slot stays at the front of the queue while its reply is read, so that break_connection
      // can still find it and wake its caller. The shared pointer keeps it alive if the caller has
      // given up meanwhile.
      slot = pending_.front();
    }
    ReplyOutcome outcome;
    try {
      RequestBudget::Scope scope(slot->budget);
      // Read without the mutex, so that other threads can queue requests and callers can time out
      // while a reply is slow.
      outcome = reader.read_reply(slot->limits);
    } catch (const TransportFailure& failure) {
      break_connection(RespError{kind_of(failure.kind), failure.text});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // break_connection may have emptied the queue during the read, and then there is nothing to
      // pop. The slot already holds an error in that case, and exchange looks at the error before
      // the value, so a late reply does not turn the failure into a success.
      if (!pending_.empty() && pending_.front() == slot) pending_.pop_front();
      if (outcome.value) {
        slot->value = std::move(outcome.value);
      } else {
        // Server is an error the server itself answered with; Reply is an answer the reader could
        // not turn into a value.
        slot->error = RespError{
            outcome.server_error ? RespError::Kind::Server : RespError::Kind::Reply, outcome.error};
      }
      slot->done = true;
      // Marked broken before the request wakes, so that its caller sees at once that the
      // connection is no use any more.
      if (outcome.fatal && !broken_) broken_ = RespError{RespError::Kind::Dropped, outcome.error};
    }
    // Every waiter is woken, since callers and the reader share this condition variable and a
    // single wake-up could reach the wrong one.
    changed_.notify_all();
    if (outcome.fatal) {
      // The framing is lost: nothing after this reply can be matched any more.
      break_connection(RespError{RespError::Kind::Dropped, outcome.error});
      return;
    }
  }
}

// Ends the connection for everyone: queued requests fail now instead of waiting for their
// deadlines. It does not join the reader, so the reader thread may call it too, and calling it
// again is harmless: the queue is empty by then.
void RespConnection::break_connection(RespError error) {
  {
    std::lock_guard lock(mutex_);
    // The first cause wins. If a write fails and the reader then reports a drop because of the
    // shutdown, callers keep seeing the write failure.
    if (!broken_) broken_ = error;
    for (auto& slot : pending_) {
      if (!slot->done) {
        slot->error = *broken_;
        slot->done = true;
      }
    }
    pending_.clear();
  }
  changed_.notify_all();
  transport_->shutdown();
}

// Later requests get this error too, unless an earlier one had already broken the connection. The
// reader thread is joined by the destructor, not here.
void RespConnection::close() {
  break_connection(RespError{RespError::Kind::Dropped, "the connection is closed"});
}

bool RespConnection::broken() const {
  std::lock_guard lock(mutex_);
  return broken_.has_value();
}

RespResult<std::vector<RespValue>> RespConnection::exchange(
    const std::vector<std::vector<std::string>>& commands, const std::vector<ReadLimits>& limits,
    std::chrono::steady_clock::time_point deadline) {
  Encoded encoded;
  for (const auto& command : commands) encoded.bytes += encode_command(command);
  // The count travels with the bytes because the joined text does not show how many replies to
  // expect.
  encoded.count = commands.size();
  return exchange(encoded, limits, deadline);
}

// Queues a slot per command, writes all bytes at once and waits until every slot is done or the
// deadline passes. The values come back in command order.
RespResult<std::vector<RespValue>> RespConnection::exchange(
    const Encoded& commands, const std::vector<ReadLimits>& limits,
    std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Slot>> slots;
  slots.reserve(commands.count);
  const std::string& bytes = commands.bytes;
  {
    // Held across both queueing and writing, so that slots stand in the order their commands reach
    // the server; replies are matched by position alone. Waiting for another writer counts against
    // the deadline, and giving up here leaves nothing queued or sent. This lock is taken before
    // mutex_, not after it.
    std::unique_lock write_lock(write_mutex_, deadline);
    if (!write_lock.owns_lock())
      return fail(RespError{RespError::Kind::Timeout,
                            "no reply from the server within " + limit_text(reply_limit_)});
    {
      std::lock_guard lock(mutex_);
      // Checked under the same lock that queues the slots: a break either came before and is seen
      // here, or comes later and finds the slots. Otherwise a slot could wait for a reader that
      // has gone.
      if (broken_) return fail(*broken_);
      for (std::size_t i = 0; i < commands.count; ++i) {
        auto slot = std::make_shared<Slot>();
        // Limits count one for one when there are as many as commands; otherwise the first serves
        // every command, so the list must not be empty.
        slot->limits = limits.size() == commands.count ? limits[i] : limits.front();
        pending_.push_back(slot);
        slots.push_back(std::move(slot));
      }
    }
    // The reader is woken before the write so that it takes replies off while a long pipeline is
    // still going out. If nobody read, the buffers on both sides could fill and each end would
    // wait for the other.
    changed_.notify_all();
    try {
      transport_->write_all(bytes, deadline);
    } catch (const TransportFailure& failure) {
      // Part of a command may have gone out, so the stream cannot be used again. This also marks
      // the slots queued above as done, and the wait below returns at once with the error.
      break_connection(RespError{kind_of(failure.kind), failure.text});
    }
  }

  std::unique_lock lock(mutex_);
  bool all_done = changed_.wait_until(lock, deadline, [&] {
    for (const auto& slot : slots)
      if (!slot->done) return false;
    return true;
  });
  if (!all_done) {
    // The slots stay queued: the reader takes their replies off the stream and drops them.
    for (auto& slot : slots) slot->abandoned = true;
    return fail(RespError{RespError::Kind::Timeout,
                          "no reply from the server within " + limit_text(reply_limit_)});
  }
  std::vector<RespValue> values;
  values.reserve(slots.size());
  for (auto& slot : slots) {
    // The first error in command order fails the whole call. If the second of three commands is
    // refused, the other two replies are dropped, although the server may have carried those
    // commands out. A slot that is done without an error holds a value.
    if (slot->error) return fail(*slot->error);
    values.push_back(std::move(*slot->value));
  }
  return values;
}

RespResult<RespValue> RespConnection::command(const std::vector<std::string>& args,
                                              const ReadLimits& limits) {
  auto replies = exchange({args}, {limits}, std::chrono::steady_clock::now() + reply_limit_);
  if (!replies) return fail(std::move(replies).error());
  // One command gives exactly one value when the exchange succeeds, so front() exists.
  return std::move(replies->front());
}

RespResult<std::vector<RespValue>> RespConnection::pipeline(
    const std::vector<std::vector<std::string>>& commands, const ReadLimits& limits) {
  // An empty pipeline succeeds without touching the connection, even a broken one.
  if (commands.empty()) return std::vector<RespValue>{};
  return exchange(commands, {limits}, std::chrono::steady_clock::now() + reply_limit_);
}

RespResult<RespValue> RespConnection::command(const std::vector<std::string>& args,
                                              std::chrono::steady_clock::time_point stop) {
  auto replies = pipeline({args}, stop);
  if (!replies) return fail(std::move(replies).error());
  return std::move(replies->front());
}

RespResult<std::vector<RespValue>> RespConnection::pipeline(
    const std::vector<std::vector<std::string>>& commands,
    std::chrono::steady_clock::time_point stop) {
  if (commands.empty()) return std::vector<RespValue>{};
  return pipeline(commands, std::vector<ReadLimits>{ReadLimits::whole()}, stop);
}

RespResult<RespValue> RespConnection::command(const std::vector<std::string>& args,
                                              const ReadLimits& limits,
                                              std::chrono::steady_clock::time_point stop) {
  auto replies = pipeline({args}, std::vector<ReadLimits>{limits}, stop);
  if (!replies) return fail(std::move(replies).error());
  return std::move(replies->front());
}

RespResult<std::vector<RespValue>> RespConnection::pipeline(
    const std::vector<std::vector<std::string>>& commands, const std::vector<ReadLimits>& limits,
    std::chrono::steady_clock::time_point stop) {
  if (commands.empty()) return std::vector<RespValue>{};
  // The nearer of the two ends the wait: with a reply limit of 15 s, a stop 30 s away gives 15 s
  // and a stop 4 s away gives 4 s.
  return exchange(commands, limits,
                  std::min(stop, std::chrono::steady_clock::now() + reply_limit_));
}

// For commands encoded beforehand. The count must equal the number of commands in the bytes: one
// too many waits for a reply that does not come, one too few leaves a reply that the next request
// would take as its own.
RespResult<std::vector<RespValue>> RespConnection::pipeline(
    const Encoded& commands, const std::vector<ReadLimits>& limits,
    std::chrono::steady_clock::time_point stop) {
  if (commands.count == 0) return std::vector<RespValue>{};
  return exchange(commands, limits,
                  std::min(stop, std::chrono::steady_clock::now() + reply_limit_));
}

std::string double_text(double value) {
  return plain_decimal(value);
}

RespResult<std::string> reply_as_text(const RespValue& value) {
  switch (value.kind) {
    case RespValue::Kind::Bulk:
      // A string cut by its read limits is refused as well: with 64 bytes kept of 100, the text's
      // size differs from the total.
      if (!value.utf8_valid || value.text.size() != value.total)
        return fail(reply_error("the reply is not valid UTF-8 text"));
      return value.text;
    case RespValue::Kind::Simple:
    case RespValue::Kind::Ok:
    case RespValue::Kind::Verbatim: return value.text;
    case RespValue::Kind::Integer: return std::to_string(value.integer);
    case RespValue::Kind::Double: return double_text(value.number);
    default: return fail(reply_error("the reply is not text"));
  }
}

RespResult<std::int64_t> reply_as_int(const RespValue& value) {
  if (auto number = reply_int(value)) return *number;
  return fail(reply_error("the reply is not an integer"));
}

// Null is an answer here, an empty optional, while a reply that is neither null nor an integer is
// still an error.
RespResult<std::optional<std::int64_t>> reply_as_optional_int(const RespValue& value) {
  if (value.kind == RespValue::Kind::Null) return std::optional<std::int64_t>();
  auto number = reply_as_int(value);
  if (!number) return fail(std::move(number).error());
  return std::optional<std::int64_t>(*number);
}

RespResult<std::vector<std::string>> reply_as_texts(const RespValue& value) {
  if (!value.is_list()) return fail(reply_error("the reply is not a list"));
  std::vector<std::string> texts;
  texts.reserve(value.items.size());
  for (const auto& item : value.items) {
    auto text = reply_as_text(item);
    // One item that is not text fails the whole list, so a caller does not get a list with gaps.
    // An empty list is a valid, empty result.
    if (!text) return fail(std::move(text).error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

RespResult<std::pair<std::string, std::string>> reply_as_text_pair(const RespValue& value) {
  const RespValue* first = nullptr;
  const RespValue* second = nullptr;
  // RESP2 sends a name and its value as an array of two, RESP3 can send them as a map with one
  // entry; both give the same pair.
  if ((value.kind == RespValue::Kind::Array || value.kind == RespValue::Kind::Set) &&
      value.items.size() == 2) {
    first = &value.items[0];
    second = &value.items[1];
  } else if (value.kind == RespValue::Kind::Map && value.items.size() == 2) {
    first = &value.items[0];
    second = &value.items[1];
  } else {
    return fail(reply_error("the reply is not a pair"));
  }
  auto a = reply_as_text(*first);
  if (!a) return fail(std::move(a).error());
  auto b = reply_as_text(*second);
  if (!b) return fail(std::move(b).error());
  return std::pair(std::move(*a), std::move(*b));
}

// Expects a cursor and a list of keys: "17" with a and b gives 17 and those two keys. An empty
// list is no sign of the end, since SCAN may return a page without keys; the scan is over when the
// cursor is 0. Taken by value so that the keys can be moved out.
RespResult<std::pair<std::uint64_t, std::vector<std::string>>> reply_as_scan(RespValue value) {
  if (!value.is_list() || value.items.size() != 2 || !value.items[1].is_list())
    return fail(reply_error("the reply is not a SCAN reply"));
  const RespValue& cursor_value = value.items[0];
  if (cursor_value.kind != RespValue::Kind::Bulk && cursor_value.kind != RespValue::Kind::Simple)
    return fail(reply_error("the SCAN cursor is not a number"));
  auto cursor = parse_unsigned(cursor_value.text);
  if (!cursor) return fail(reply_error("the SCAN cursor is not a number"));
  std::vector<std::string> keys;
  keys.reserve(value.items[1].items.size());
  for (auto& key : value.items[1].items) {
    // Keys are not checked for UTF-8, unlike in reply_as_text: a Redis key may hold arbitrary
    // bytes, and one such key should not fail the page.
    if (key.kind != RespValue::Kind::Bulk && key.kind != RespValue::Kind::Simple)
      return fail(reply_error("a SCAN key is not a string"));
    keys.push_back(std::move(key.text));
  }
  return std::pair(*cursor, std::move(keys));
}

}  // namespace tavolk::redis
