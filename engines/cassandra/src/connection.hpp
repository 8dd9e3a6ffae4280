// One multiplexed CQL connection to the contact address. Any number of threads send
// requests on it at once; each request gets a stream id and its caller waits for the reply
// under its own deadline (and an optional stop signal). A reader thread takes frames off
// the socket and hands each to its waiter.
//
// - A caller that gives up (deadline, stop) leaves its stream id reserved until the reply
//   arrives, so a late reply can never be taken for another request's.
// - A caller that gives up while the reader is inside a frame that no waiting request will
//   wait out (its own reply half read, a reply nobody waits for, a header not yet whole)
//   closes the socket: every stream's reply queues behind that frame, and its rest may never
//   come. The other waiters fail saying so, and the next request opens a new socket.
// - When the socket fails, every waiter fails with the reason, and the next request opens a
//   new socket (OPTIONS, STARTUP, authentication, USE) before it is sent.
// - Frames are bounded while they are read: a header announcing a body longer than
//   `max_frame_bytes` closes the socket at once (its waiter gets FrameTooLarge, the others
//   a connection failure), so nothing is ever drained and a stalled body wedges nothing; the
//   next request opens a new socket.
// - A stop signal ends a request also while its connection is being (re)opened: the
//   opening is abandoned and its socket closed.
// - The reader thread reads each reply for its request: the reply's body is charged to the
//   request's memory budget (request_budget.hpp). A body that does not fit fails its request
//   with OverBudget and closes the socket, as a body too large for the frame cap does.
//
// Thread safety: every public operation may be called from any thread.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "tavolk/core/result.hpp"
#include "tavolk/core/tls.hpp"

namespace tavolk::cassandra {

using Clock = std::chrono::steady_clock;

struct Credentials {
  std::string username;
  std::string password;
};

// The reply to one request: its opcode, header flags and body.
struct Frame {
  Opcode opcode = Opcode::Error;
  std::uint8_t flags = 0;
  std::vector<std::uint8_t> body;
};

struct RequestFailure {
  enum class Kind : std::uint8_t {
    Timeout,        // the deadline passed first
    Stopped,        // the stop signal fired first
    Connection,     // the socket could not be opened, or failed; `text` says why
    FrameTooLarge,  // the reply was longer than max_frame_bytes
    // Holding the reply would pass the request's memory budget; `text` is the budget's
    // refusal. The socket is closed: the reply's body was never read off it.
    OverBudget,
  };
  Kind kind = Kind::Connection;
  std::string text;
};

struct ConnectionSettings {
  asio::ip::tcp::endpoint address;
  // TLS: the context and the configured host the certificate must name.
  std::optional<tls::ClientContext> tls;
  std::string tls_host;
  std::optional<Credentials> credentials;
  std::optional<std::string> keyspace;  // sent as USE "keyspace" after every opening
  std::chrono::milliseconds connect_timeout{8000};
  // The largest frame body kept in memory. A page's rows may hold up to the 8 MiB raw cap;
  // the rest is room for the column metadata.
  std::size_t max_frame_bytes = 9 * 1024 * 1024;
  // Runs after each opening, before any other request is sent on the new socket (the node
  // check of the session). It sends its own requests through `send`; its failure closes
  // the socket and fails the request that opened it with the returned text.
  using Send = std::function<Expected<Frame, RequestFailure>(Opcode, std::vector<std::uint8_t>)>;
  std::function<Expected<void, std::string>(const Send& send)> on_open;
};

class CqlConnection {
 public:
  explicit CqlConnection(ConnectionSettings settings);
  ~CqlConnection();
  CqlConnection(const CqlConnection&) = delete;
  CqlConnection& operator=(const CqlConnection&) = delete;

  // Opens the socket now when none is open (the connect sequence's first contact).
  Expected<void, RequestFailure> open(Clock::time_point deadline, std::stop_token stop = {});
  // Sends one request and waits for its reply until `deadline` or `stop`.
  Expected<Frame, RequestFailure> request(Opcode opcode, std::vector<std::uint8_t> body,
                                          Clock::time_point deadline, std::stop_token stop = {});
  // Drops the socket now; waiters fail and the next request opens a new one. For tests.
  void drop();
  // Openings so far, and whether a socket is open and has not failed (tests of the lazy
  // reopen).
  std::uint64_t openings() const;
  bool is_open() const;

 private:
  class Link;
  // The open link, opening one when there is none (or it failed).
  Expected<std::shared_ptr<Link>, RequestFailure> current_link(Clock::time_point deadline,
                                                               std::stop_token stop);
  // REQUIRES: this caller set opening_.
  Expected<std::shared_ptr<Link>, RequestFailure> open_link(Clock::time_point deadline,
                                                            std::stop_token stop);

  ConnectionSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable_any opened_;  // notified when an opening ends
  bool opening_ = false;                // GUARDED_BY(mutex_): one opener at a time
  std::shared_ptr<Link> link_;          // GUARDED_BY(mutex_): null until opened, or after it failed
  std::uint64_t openings_ = 0;          // GUARDED_BY(mutex_)
};

// Failure text of an ERROR reply, or of an unexpected opcode.
std::string failure_text(const Frame& frame);

}  // namespace tavolk::cassandra
