#include "connection.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include "tavolk/core/request_budget.hpp"
#include "tavolk/core/tls_stream.hpp"

namespace tavolk::cassandra {
namespace {

// Rounds of AUTH_CHALLENGE a PLAIN login may take; PasswordAuthenticator needs none, and a
// server that keeps challenging is refused instead of looped with.
constexpr int kMaxAuthRounds = 8;
// Protocol v4 stream ids are 0..32767.
constexpr int kStreamIds = 32768;
constexpr std::string_view kFrameTooLargeText =
    "Cassandra sent a frame larger than the client accepts";
constexpr std::string_view kStalledFrameText =
    "Cassandra stopped part-way through a reply, so the connection was closed";
constexpr std::string_view kOverBudgetText =
    "Cassandra sent a reply too large for the request that asked for it, so the connection was "
    "closed";
// Where the reader stands, besides the stream id of a frame whose header it has read.
constexpr std::int32_t kBetweenFrames = -0x10000;
constexpr std::int32_t kInHeader = -0x10001;

RequestFailure connection_failure(std::string text) {
  return RequestFailure{RequestFailure::Kind::Connection, std::move(text)};
}

}  // namespace

std::string failure_text(const Frame& frame) {
  if (frame.opcode == Opcode::Error) {
    auto error = decode_error(frame.body, frame.flags);
    if (!error) return error.error().text;
    return error->message;
  }
  return "Cassandra sent an unexpected reply (opcode " +
         std::to_string(static_cast<int>(frame.opcode)) + ")";
}

class CqlConnection::Link {
 public:
  explicit Link(const ConnectionSettings& settings) : settings_(settings), socket_(io_) {}

  ~Link() {
    // Posting the close allocates, and a destructor must not throw: a request with no room
    // left that lets a failed link go lets it go all the same.
    RequestBudget::Soft soft;
    if (thread_.joinable()) {
      asio::post(io_, [this] { close_socket(); });
      thread_.join();
    } else {
      close_socket();
    }
  }

  // The opening sequence, run on the caller's thread before the reader starts. A stop
  // request closes the socket, which ends whatever step is waiting.
  Expected<void, RequestFailure> open(Clock::time_point deadline, std::stop_token stop,
                                      bool& timed_out) {
    std::stop_callback on_stop(stop, [this] { asio::post(io_, [this] { close_socket(); }); });
    auto ec = run_until(
        [&](auto handler) { socket_.async_connect(settings_.address, std::move(handler)); },
        deadline);
    if (ec == asio::error::timed_out) {
      timed_out = true;
      return fail(connection_failure("Cassandra connection timed out"));
    }
    if (ec) return fail(connection_failure(ec.message()));
    socket_.set_option(asio::ip::tcp::no_delay(true));
    if (settings_.tls) {
      auto stream = tls::make_tls_stream(std::move(socket_), *settings_.tls, settings_.tls_host);
      if (!stream)
        return fail(connection_failure("Cassandra TLS set-up failed: " + stream.error().text));
      tls_.emplace(std::move(*stream));
      ec = run_until(
          [&](auto handler) {
            tls_->async_handshake(asio::ssl::stream_base::client, std::move(handler));
          },
          deadline);
      if (ec == asio::error::timed_out) {
        timed_out = true;
        return fail(connection_failure("Cassandra connection timed out"));
      }
      if (ec) {
        return fail(connection_failure("Cassandra TLS handshake failed: " +
                                       tls::stream_failure(*tls_, ec).text));
      }
    }
    auto supported = TAVOLK_TRY(exchange(Opcode::Options, {}, deadline, timed_out));
    if (supported.opcode != Opcode::Supported) {
      return fail(connection_failure(failure_text(supported)));
    }
    auto reply = TAVOLK_TRY(exchange(Opcode::Startup, startup_body(), deadline, timed_out));
    if (reply.opcode == Opcode::Authenticate) {
      if (!settings_.credentials) {
        return fail(
            connection_failure("Cassandra requires authentication: enter a username and password"));
      }
      const auto token =
          plain_token(settings_.credentials->username, settings_.credentials->password);
      int rounds = 0;
      do {
        if (++rounds > kMaxAuthRounds) {
          return fail(connection_failure("Cassandra kept challenging the login"));
        }
        reply = TAVOLK_TRY(
            exchange(Opcode::AuthResponse, auth_response_body(token), deadline, timed_out));
      } while (reply.opcode == Opcode::AuthChallenge);
      if (reply.opcode != Opcode::AuthSuccess) return fail(connection_failure(failure_text(reply)));
    } else if (reply.opcode != Opcode::Ready) {
      return fail(connection_failure(failure_text(reply)));
    }
    if (settings_.keyspace) {
      auto use = TAVOLK_TRY(
          exchange(Opcode::Query,
                   query_body("USE " + quote_identifier(*settings_.keyspace), 1, std::nullopt),
                   deadline, timed_out));
      if (use.opcode != Opcode::Result) return fail(connection_failure(failure_text(use)));
    }
    return {};
  }

  void start() {
    read_header();
    thread_ = std::thread([this] { io_.run(); });
  }

  bool alive() const {
    std::lock_guard lock(mutex_);
    return !failure_;
  }

  Expected<Frame, RequestFailure> request(Opcode opcode, std::vector<std::uint8_t> body,
                                          Clock::time_point deadline, std::stop_token stop) {
    // Its reply is read for the calling thread's request, and charged to it.
    auto slot = std::make_shared<Slot>();
    // Everything the request's memory may refuse is taken before its id is: an id is given
    // back only by its reply, so one taken for a request never sent would stay taken.
    std::vector<std::uint8_t> frame = encode_frame(opcode, 0, body);
    std::int16_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (failure_) return fail(connection_failure(*failure_));
      bool found = false;
      for (int tries = 0; tries < kStreamIds; ++tries) {
        id = next_id_;
        next_id_ = static_cast<std::int16_t>((next_id_ + 1) % kStreamIds);
        if (!slots_.contains(id)) {
          found = true;
          break;
        }
      }
      if (!found) return fail(connection_failure("Too many Cassandra requests at once"));
      set_stream(frame, id);
      RequestBudget::Soft soft;  // the map's node: once the id is taken, the frame must go
      slots_[id] = slot;
    }
    {
      RequestBudget::Soft soft;
      asio::post(io_, [this, frame = std::move(frame)]() mutable {
        writes_.push_back(std::move(frame));
        if (writes_.size() == 1) write_next();
      });
    }
    std::unique_lock lock(mutex_);
    if (changed_.wait_until(lock, stop, deadline, [&] { return slot->done; })) {
      return std::move(slot->result);
    }
    // The id stays reserved until its reply (or the socket's end) clears it.
    slot->abandoned = true;
    if (reader_wedged()) {
      // Every stream's reply waits behind the frame the reader is inside, and the rest of it
      // may never come: the socket goes, and the next request opens a new one. Done whole,
      // whatever this request has left of its memory.
      RequestBudget::Soft soft;
      fail_waiters(std::string(kStalledFrameText));
      asio::post(io_, [this] { close_socket(); });
    }
    if (stop.stop_requested()) return fail(RequestFailure{RequestFailure::Kind::Stopped, {}});
    return fail(RequestFailure{RequestFailure::Kind::Timeout, {}});
  }

  void close() {
    asio::post(io_, [this] { close_socket(); });
  }

 private:
  struct Slot {
    bool done = false;
    bool abandoned = false;
    // The request waiting for the reply: that of the thread that made the slot.
    RequestBudget budget = RequestBudget::current();
    Expected<Frame, RequestFailure> result = fail(RequestFailure{});
  };

  // The stream id of an encoded frame, big-endian after its version and flags.
  static void set_stream(std::vector<std::uint8_t>& frame, std::int16_t id) {
    frame[2] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(id) >> 8);
    frame[3] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(id) & 0xff);
  }

  // The budget of the request whose reply is on `stream`; none when nobody waits for it.
  RequestBudget budget_of(std::int16_t stream) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(stream);
    if (it == slots_.end() || it->second->abandoned) return RequestBudget::current();
    return it->second->budget;
  }

  // Makes room for the body of the frame whose header was read, charged to the request it
  // answers. When that request has no room left, it fails with OverBudget and the link with
  // it: the body stays unread on the socket.
  bool take_body(std::size_t length) {
    RequestBudget::Scope scope(budget_of(current_.stream));
    try {
      body_.assign(length, 0);
      return true;
    } catch (const BudgetExceeded& refused) {
      RequestBudget::Soft soft;
      fail_link(current_.stream,
                RequestFailure{RequestFailure::Kind::OverBudget, std::string(refused.what())},
                std::string(kOverBudgetText));
      return false;
    }
  }

  asio::ip::tcp::socket& lowest() { return tls_ ? tls_->next_layer() : socket_; }

  void close_socket() {
    std::error_code ignored;
    lowest().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }

  template <class F>
  void with_stream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(socket_);
    }
  }

  // Runs one asynchronous operation on this thread until it completes or `deadline`
  // passes; then the socket is closed and the operation's end awaited.
  template <class Initiate>
  std::error_code run_until(Initiate&& initiate, Clock::time_point deadline) {
    std::optional<std::error_code> result;
    initiate([&result](const std::error_code& ec, auto&&...) { result = ec; });
    io_.restart();
    while (!result) {
      io_.run_one_until(deadline);
      if (!result && Clock::now() >= deadline) {
        close_socket();
        io_.restart();
        while (!result && io_.run_one() > 0) {
        }
        return asio::error::timed_out;
      }
      if (io_.stopped()) io_.restart();
    }
    return *result;
  }

  // One request and its reply on the socket, before the reader runs (stream 0).
  Expected<Frame, RequestFailure> exchange(Opcode opcode, std::vector<std::uint8_t> body,
                                           Clock::time_point deadline, bool& timed_out) {
    auto frame = encode_frame(opcode, 0, body);
    std::error_code ec;
    with_stream([&](auto& stream) {
      ec = run_until(
          [&](auto handler) { asio::async_write(stream, asio::buffer(frame), std::move(handler)); },
          deadline);
    });
    if (!ec) {
      with_stream([&](auto& stream) {
        ec = run_until(
            [&](auto handler) {
              asio::async_read(stream, asio::buffer(header_), std::move(handler));
            },
            deadline);
      });
    }
    if (ec == asio::error::timed_out) timed_out = true;
    if (ec == asio::error::timed_out)
      return fail(connection_failure("Cassandra connection timed out"));
    if (ec) return fail(connection_failure(read_error_text(ec)));
    auto header = decode_header(header_);
    if (!header) return fail(connection_failure(header.error().text));
    if (header->length > settings_.max_frame_bytes) {
      return fail(connection_failure(std::string(kFrameTooLargeText)));
    }
    Frame reply{header->opcode, header->flags, std::vector<std::uint8_t>(header->length)};
    with_stream([&](auto& stream) {
      ec = run_until(
          [&](auto handler) {
            asio::async_read(stream, asio::buffer(reply.body), std::move(handler));
          },
          deadline);
    });
    if (ec == asio::error::timed_out) timed_out = true;
    if (ec == asio::error::timed_out)
      return fail(connection_failure("Cassandra connection timed out"));
    if (ec) return fail(connection_failure(read_error_text(ec)));
    return reply;
  }

  std::string read_error_text(const std::error_code& ec) {
    if (ec == asio::error::eof) return "Cassandra closed the connection";
    if (tls_) return tls::stream_failure(*tls_, ec).text;
    return ec.message();
  }

  // REQUIRES: mutex_ held. Whether the reader is inside a frame that no live request will
  // wait out: one whose header has not all come, or the reply of a request that gave up
  // (or of none). A frame for a request still waiting is left to that request's deadline.
  bool reader_wedged() const {
    const std::int32_t frame = frame_.load(std::memory_order_acquire);
    if (frame == kBetweenFrames) return false;
    if (frame == kInHeader) return true;
    auto it = slots_.find(static_cast<std::int16_t>(frame));
    return it == slots_.end() || it->second->abandoned;
  }

  void read_header() {
    frame_.store(kBetweenFrames, std::memory_order_release);
    with_stream([&](auto& stream) {
      asio::async_read(
          stream, asio::buffer(header_),
          [this](const std::error_code& ec, std::size_t got) -> std::size_t {
            if (got > 0 && frame_.load(std::memory_order_relaxed) == kBetweenFrames)
              frame_.store(kInHeader, std::memory_order_release);
            return asio::transfer_all()(ec, got);
          },
          [this](const std::error_code& ec, std::size_t) {
            if (ec) return fail_all(read_error_text(ec));
            auto header = decode_header(header_);
            if (!header) return fail_all(header.error().text);
            current_ = *header;
            frame_.store(current_.stream, std::memory_order_release);
            if (header->length > settings_.max_frame_bytes) {
              // Reading it off could take as long as the server stalls, with
              // every other stream waiting behind it: the socket goes instead.
              return fail_link(current_.stream,
                               RequestFailure{RequestFailure::Kind::FrameTooLarge, {}},
                               std::string(kFrameTooLargeText));
            }
            if (take_body(header->length)) read_body();
          });
    });
  }

  void read_body() {
    with_stream([&](auto& stream) {
      asio::async_read(stream, asio::buffer(body_), [this](const std::error_code& ec, std::size_t) {
        if (ec) return fail_all(read_error_text(ec));
        // Out of the frame before its request is woken: it has nothing left to wait for.
        frame_.store(kBetweenFrames, std::memory_order_release);
        deliver(current_.stream, Frame{current_.opcode, current_.flags, std::exchange(body_, {})});
        read_header();
      });
    });
  }

  void deliver(std::int16_t stream, Expected<Frame, RequestFailure> result) {
    std::lock_guard lock(mutex_);
    deliver_locked(stream, std::move(result));
  }

  // Fails the request on `stream` with `failure` and every other with `text`, and closes the
  // socket. The link is failed before the request learns of it, so that its next request
  // opens a new one.
  void fail_link(std::int16_t stream, RequestFailure failure, std::string text) {
    close_socket();
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(text);
    deliver_locked(stream, fail(std::move(failure)));
    fail_waiters(*failure_);
  }

  // REQUIRES: mutex_ held.
  void deliver_locked(std::int16_t stream, Expected<Frame, RequestFailure> result) {
    if (stream < 0) return;  // server events: never registered for
    auto it = slots_.find(stream);
    if (it == slots_.end()) return;
    auto slot = it->second;
    slots_.erase(it);
    if (slot->abandoned) return;
    slot->result = std::move(result);
    slot->done = true;
    changed_.notify_all();
  }

  void fail_all(std::string text) {
    close_socket();
    std::lock_guard lock(mutex_);
    fail_waiters(std::move(text));
  }

  // REQUIRES: mutex_ held. Marks the link failed (the first reason stays) and fails every
  // waiter with it.
  void fail_waiters(std::string text) {
    if (!failure_) failure_ = std::move(text);
    for (auto& [id, slot] : slots_) {
      slot->result = fail(connection_failure(*failure_));
      slot->done = true;
    }
    slots_.clear();
    changed_.notify_all();
  }

  void write_next() {
    with_stream([&](auto& stream) {
      asio::async_write(stream, asio::buffer(writes_.front()),
                        [this](const std::error_code& ec, std::size_t) {
                          if (ec) {
                            writes_.clear();
                            return fail_all(read_error_text(ec));
                          }
                          writes_.pop_front();
                          if (!writes_.empty()) write_next();
                        });
    });
  }

  const ConnectionSettings& settings_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::optional<tls::TlsStream> tls_;
  std::thread thread_;

  // The io thread's own state.
  std::array<std::uint8_t, kHeaderSize> header_{};
  FrameHeader current_;
  std::vector<std::uint8_t> body_;
  std::deque<std::vector<std::uint8_t>> writes_;
  // Written by the io thread, read by requests that give up: kBetweenFrames, kInHeader once
  // a byte of a header has come, or the stream id of the frame whose body is being read.
  std::atomic<std::int32_t> frame_{kBetweenFrames};

  // Shared with the requesting threads.
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::int16_t, std::shared_ptr<Slot>> slots_;
  std::int16_t next_id_ = 0;
  std::optional<std::string> failure_;
};

CqlConnection::CqlConnection(ConnectionSettings settings) : settings_(std::move(settings)) {}

CqlConnection::~CqlConnection() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mutex_);
    link = std::move(link_);
  }
}

std::uint64_t CqlConnection::openings() const {
  std::lock_guard lock(mutex_);
  return openings_;
}

bool CqlConnection::is_open() const {
  std::lock_guard lock(mutex_);
  return link_ && link_->alive();
}

void CqlConnection::drop() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mutex_);
    link = link_;
  }
  if (link) link->close();
}

Expected<std::shared_ptr<CqlConnection::Link>, RequestFailure> CqlConnection::current_link(
    Clock::time_point deadline, std::stop_token stop) {
  std::shared_ptr<Link> failed;  // destroyed outside the lock
  {
    std::unique_lock lock(mutex_);
    // One opener at a time; the others wait for its outcome (or their own deadline or stop).
    if (!opened_.wait_until(lock, stop, deadline, [&] { return !opening_; })) {
      if (stop.stop_requested()) return fail(RequestFailure{RequestFailure::Kind::Stopped, {}});
      return fail(RequestFailure{RequestFailure::Kind::Timeout, {}});
    }
    if (link_ && link_->alive()) return link_;
    failed = std::move(link_);
    opening_ = true;
  }
  failed.reset();
  // The turn ends however the opening does: a request whose memory runs out while it opens
  // must not leave the others waiting for an opening that never ends.
  struct Turn {
    CqlConnection& connection;
    ~Turn() {
      std::lock_guard lock(connection.mutex_);
      connection.opening_ = false;
      connection.opened_.notify_all();
    }
  } turn{*this};
  auto opened = open_link(deadline, stop);
  if (!opened) return opened;
  std::lock_guard lock(mutex_);
  link_ = *opened;
  ++openings_;
  return opened;
}

Expected<std::shared_ptr<CqlConnection::Link>, RequestFailure> CqlConnection::open_link(
    Clock::time_point deadline, std::stop_token stop) {
  const auto connect_deadline = std::min(deadline, Clock::now() + settings_.connect_timeout);
  auto link = std::make_shared<Link>(settings_);
  bool timed_out = false;
  auto opened = link->open(connect_deadline, stop, timed_out);
  // Stopped while opening: whatever the socket's end looked like, the caller gave up.
  if (stop.stop_requested()) return fail(RequestFailure{RequestFailure::Kind::Stopped, {}});
  if (!opened) {
    if (timed_out && connect_deadline == deadline) {
      return fail(RequestFailure{RequestFailure::Kind::Timeout, {}});
    }
    return fail(std::move(opened).error());
  }
  link->start();
  if (settings_.on_open) {
    ConnectionSettings::Send send = [&](Opcode opcode, std::vector<std::uint8_t> body) {
      return link->request(opcode, std::move(body), connect_deadline, stop);
    };
    auto checked = settings_.on_open(send);
    if (stop.stop_requested()) return fail(RequestFailure{RequestFailure::Kind::Stopped, {}});
    if (!checked) return fail(connection_failure(checked.error()));
  }
  return link;
}

Expected<void, RequestFailure> CqlConnection::open(Clock::time_point deadline,
                                                   std::stop_token stop) {
  TAVOLK_TRY(current_link(deadline, std::move(stop)));
  return {};
}

Expected<Frame, RequestFailure> CqlConnection::request(Opcode opcode,
                                                       std::vector<std::uint8_t> body,
                                                       Clock::time_point deadline,
                                                       std::stop_token stop) {
  auto link = TAVOLK_TRY(current_link(deadline, stop));
  return link->request(opcode, std::move(body), deadline, std::move(stop));
}

}  // namespace tavolk::cassandra
