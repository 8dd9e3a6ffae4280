// The engine's owner of one libmariadb connection, driven through the client's non-blocking
// API: every call starts an operation, and whenever the client has to wait for its socket,
// the wait runs on an Asio reactor bounded by the caller's deadline. A limit therefore
// holds to the moment whatever the server does, and an operation that passes its deadline
// leaves a connection that is only good for `abandon`.
//
// Thread safety: a Connection is used by one thread at a time (the pool hands it to one
// view, the console run owns its own).
#pragma once

#include <mysql.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packet_meter.hpp"
#include "tavolk/core/result.hpp"
#include "values.hpp"

namespace tavolk::mysql {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// A failure of the client: a server error (number and SQLSTATE), a client error (network,
// TLS, protocol) with the client's description, the caller's deadline passing, or a reply
// past what the connection may read (`Connection::set_reply_limit`).
struct ClientError {
  unsigned code = 0;
  std::string sqlstate;
  std::string message;
  bool from_server = false;
  bool timed_out = false;
  bool over_limit = false;
  // The operation was ended by a wake while it was still sending (Connection::wake_sending).
  bool cancelled = false;

  static ClientError timeout() { return ClientError{0, "", "timed out", false, true, false}; }
  static ClientError client(std::string message) {
    return ClientError{0, "", std::move(message), false, false, false};
  }
  // "The result exceeds N MiB", for a reply past `limit` bytes.
  static ClientError beyond(std::size_t limit);
};

// The server's message alone for a server error, else the client's description.
std::string mysql_error_text(const ClientError& error);
// The client's full description: "ERROR 1227 (42000): ..." for a server error.
std::string mysql_error_description(const ClientError& error);

// The refusal to use a libmariadb whose mysql_get_client_version() is `version`: nothing when
// it lies in the range this build supports (a patch release inside it is fine). The engine
// relies on internals of that series, which the library's soname does not pin.
std::optional<std::string> client_library_refusal(unsigned long version);
// A library whose read hook does not see what the client reads: no reply limit would hold.
inline constexpr std::string_view kReadHookRefusal =
    "The MySQL client library on this system does not pass what it reads to Tavolk's read "
    "hook, so no reply limit would hold; Tavolk does not use it. Install the libmariadb this "
    "build supports.";

// What one connection is opened with. The pool and the console ask for several statements
// per text (their set-up goes in one round trip).
struct ConnectOptions {
  std::string host;  // an address or name, always reached over TCP
  std::uint16_t port = 3306;
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> database;
  // With TLS: the SHA-1 fingerprint of the certificate checked before sign-in; the client
  // refuses any other certificate and any connection without TLS.
  std::optional<std::string> tls_fingerprint;
  // With TLS: the trust store the certificate was checked against. The client verifies the
  // chain once more during its handshake, so it is handed this store, never the system
  // bundle it would otherwise load in full on every connection.
  std::string tls_ca_file;
  bool multi_statements = false;
};

// The largest packet the client accepts from the server: one row or one reply. It bounds
// what a single read can allocate; the reply limit below is what callers rely on.
inline constexpr unsigned long kMaxPacketBytes = 64ul << 20;
// What one operation may read unless its caller says otherwise: the set-up statements, the
// version probe, ROLLBACK and KILL have short answers.
inline constexpr std::size_t kDefaultReplyBytes = 1u << 20;
// The sign-in's packets (greeting, method switches) are small.
inline constexpr std::size_t kSignInReplyBytes = 1u << 20;
inline constexpr std::string_view kMalformedReplyMessage =
    "The server sent a malformed reply: a length runs past the end of its packet";

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// Ends a sign-in from outside. The client waits on its socket by itself in parts of the TLS
// handshake, where no deadline of the caller's reaches: a watch shuts the socket down when
// the deadline passes, and `stop` does so at once. A shutdown wakes such a wait (a close
// under it would not, and the number could be handed out again): the sign-in then fails.
class SignInStop {
 public:
  SignInStop() = default;
  ~SignInStop();
  SignInStop(const SignInStop&) = delete;
  SignInStop& operator=(const SignInStop&) = delete;

  // May be called from any thread, before, during or after the sign-in.
  void stop();

 private:
  friend class Connection;
  // What the sign-in it stops tells it: the socket the client uses now, and how to wake its
  // own waits.
  void watch(int fd);
  void set_wake(std::function<void()> wake);
  void shut_down();  // REQUIRES: mutex_
  bool stopped() const;

  mutable std::mutex mutex_;
  int fd_ = -1;                 // a duplicate of the client's socket; REQUIRES: mutex_
  bool stopped_ = false;        // REQUIRES: mutex_
  std::function<void()> wake_;  // REQUIRES: mutex_
};

class Connection {
 public:
  // Connects and signs in, all before `deadline`; `stop`, when given, may end the sign-in
  // sooner from another thread (a cancel).
  static Expected<std::unique_ptr<Connection>, ClientError> open(const ConnectOptions& options,
                                                                 Deadline deadline,
                                                                 SignInStop* stop = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The server's id of this connection (what KILL takes).
  std::uint32_t thread_id() const;
  // True once the connection may hold unread replies or an interrupted operation, or saw a
  // client error.
  bool broken() const { return broken_; }
  // True once the client reported an error of its own (2000-2999): the connection was lost
  // or fell out of step with the server.
  bool lost() const { return lost_; }
  bool uses_tls() const;

  // What each later operation may read, as the client holds it while the reply arrives: a
  // reply header (the column definitions of a result, the parameters and columns of a
  // prepared statement) is charged for its copy and its unpacked form, a row for its packet.
  // Past the limit the connection is cut there and then; the operation fails with
  // `over_limit` and the connection is broken.
  void set_reply_limit(std::size_t bytes) { reply_limit_ = bytes; }
  // Every byte read from the server so far, and the size the client's read buffer grew to:
  // what a caller weighs before giving memory back.
  std::uint64_t bytes_read() const { return meter_.total(); }
  std::size_t read_buffer_bytes() const;

  // Runs the text and discards every result it yields.
  Expected<void, ClientError> execute(std::string_view sql, Deadline deadline);
  // Runs one statement and reads its first result (columns and rows in text form), up to
  // `byte_limit` bytes held by its rows (cells and texts); further results are read and
  // dropped.
  Expected<QueryResult, ClientError> query(std::string_view sql, Deadline deadline,
                                           std::size_t byte_limit);

  // Streaming, for the console. After `send`, the client stands on the first result.
  Expected<void, ClientError> send(std::string_view sql, Deadline deadline);
  unsigned field_count() const;
  bool more_results() const;
  std::uint64_t affected_rows() const;
  std::vector<std::string> column_names();
  // Starts reading the rows of the current result (it must have columns).
  void begin_rows();
  // The next row of the current result; nullopt at its end (the result is then released).
  Expected<std::optional<Row>, ClientError> next_row(Deadline deadline);
  // The same row as the client holds it, one view per cell (none for NULL), valid until the
  // next call; false at the result's end. A cell whose length runs past its packet is
  // kMalformedReplyMessage.
  Expected<bool, ClientError> next_row_cells(Deadline deadline,
                                             std::vector<std::optional<std::string_view>>& cells);
  // Moves to the next result; false when there was none.
  Expected<bool, ClientError> next_result(Deadline deadline);

  // Prepared statement (binary protocol), for Safe Mode.
  Expected<void, ClientError> prepare(std::string_view sql, Deadline deadline);
  Expected<void, ClientError> execute_prepared(Deadline deadline);
  unsigned statement_field_count() const;
  std::uint64_t statement_affected_rows() const;
  std::vector<std::string> statement_column_names();
  // The next row of the statement's current result as text, one view per cell (none for
  // NULL; bytes as the server sent them), valid until the next call; false at its end.
  Expected<bool, ClientError> next_statement_row_cells(
      Deadline deadline, std::vector<std::optional<std::string_view>>& cells);
  bool statement_more_results() const;
  Expected<bool, ClientError> next_statement_result(Deadline deadline);

  // Sends the protocol's quit and closes the stream, waiting no longer than `deadline`.
  void close(Deadline deadline);
  // Drops the connection at once: the stream is shut down, nothing more is read.
  void abandon();
  // May be called from any thread while another runs an operation: when that operation waits
  // to send (a connection or a tunnel that stopped taking data), it ends at once with
  // `cancelled` and the connection is broken. A statement that has reached the server is
  // left to end there (a KILL does that); the wake then only holds for later sends.
  void wake_sending();

 private:
  Connection();
  // The connection's (or the statement's) last error; a client error marks the connection
  // broken and lost.
  ClientError last_error();
  ClientError statement_error();
  // The client's error as it reports it; a caller that words it otherwise does so before
  // noting it, so that the connection fails later with the same text.
  ClientError client_error() const;
  ClientError noted(ClientError error);
  // Where in what the meter counted the packet the client stands on ends; nothing when it is
  // not known.
  std::optional<std::uint64_t> read_to() const;
  // One past the last byte of the packet the client stands on; null when it is not known.
  const unsigned char* packet_end() const;
  // From now on every operation fails with `why` (the first reason kept).
  void mark_broken(const ClientError& why);
  // Marks the connection broken when an exception leaves the scope it guards: what the
  // operation had not read yet stays on the wire.
  class BrokenIfThrown;
  // Starts an operation and keeps continuing it until it completes or the deadline passes,
  // charging what it reads as `charge` says against the reply limit.
  Expected<void, ClientError> drive(const std::function<int()>& start,
                                    const std::function<int(int)>& resume, Deadline deadline,
                                    PacketCharge charge = kStreamedCharge);
  // Waits for what the client asked for (MYSQL_WAIT_* bits); 0 when the deadline passed.
  int wait(int status, Deadline deadline);
  void release_result();
  void bind_statement_columns();

  MYSQL* mysql_ = nullptr;
  SignInStop* signing_in_ = nullptr;  // while the sign-in runs
  MYSQL_RES* result_ = nullptr;       // the current unbuffered result, if any
  MYSQL_STMT* statement_ = nullptr;
  struct StatementColumns;
  std::unique_ptr<StatementColumns> statement_columns_;
  std::function<int(int)> interrupted_;  // an operation stopped by its deadline
  // Where the client writes the outcome of the operation in flight; members, so that an
  // interrupted operation can still be run to its end by `abandon`.
  MYSQL* op_mysql_ = nullptr;
  MYSQL_ROW op_row_ = nullptr;
  int op_int_ = 0;
  my_bool op_bool_ = 0;
  asio::io_context reactor_;
  PacketMeter meter_;
  std::size_t reply_limit_ = kDefaultReplyBytes;
  bool cut_ = false;           // the meter's limit passed and the stream was shut down
  bool meter_failed_ = false;  // the meter could not count a read: the stream was shut down
  std::atomic<bool> woken_{false};
  bool broken_ = false;
  ClientError broken_by_;  // REQUIRES: broken_
  bool lost_ = false;
};

}  // namespace tavolk::mysql
