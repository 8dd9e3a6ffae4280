// A small owner of one libpq connection and the connection opener every connection of a
// session goes through (the main connection and the console's).
//
// Thread safety: a PgClient is used by one thread at a time; the session serialises the
// main connection behind a mutex and the console connection behind the console lock.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/request_budget.hpp"

namespace tavolk::postgres {

// The fields of a server ErrorResponse that the engine shows.
struct ServerReport {
  std::string message;
  std::string code;  // SQLSTATE, five characters
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<std::uint32_t> position;  // in the statement text as sent, 1-based characters
};

// A failure of libpq: a server report when the server sent one, and the client's text.
struct ClientError {
  std::optional<ServerReport> report;
  std::string text;
};

// The first line of a libpq text, without the explanation lines libpq adds below it
// ("server closed the connection unexpectedly\n\tThis probably means ...").
std::string first_line(std::string_view text);

// The server's message for a server error, else the client's text.
std::string postgres_error_text(const ClientError& error);

// Reads libpq's connect failure text. A server error during start-up (bad password, no
// pg_hba.conf row, unknown database) comes back as the server's own message; anything else
// keeps libpq's text.
ClientError connect_failure(std::string_view libpq_message);

struct PgResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

// Rows of a finished query, read by column position with one fixed type per column. The rows
// are copies of the server's texts, made as each row arrived (single-row mode), so libpq's own
// copy of the result goes at once; what they take is charged to the request like any other
// memory, about what the rows took on the wire.
class Rows {
 public:
  Rows() = default;
  // The rows of a whole result (a fixture's), copied; the result goes.
  explicit Rows(PgResultPtr result);
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;

  int size() const { return rows_; }
  int columns() const { return static_cast<int>(types_.size()); }

  // Copies in the rows of one more result of the statement (the first sets the columns).
  void add(const PGresult* result);

  // Each getter fails when the column has another SQL type, or is NULL for a required one.
  Expected<std::string, ClientError> text(int row, int column) const;
  Expected<std::optional<std::string>, ClientError> optional_text(int row, int column) const;
  Expected<std::int32_t, ClientError> int32(int row, int column) const;
  Expected<std::int64_t, ClientError> int64(int row, int column) const;
  Expected<double, ClientError> float8(int row, int column) const;
  Expected<bool, ClientError> boolean(int row, int column) const;
  Expected<std::optional<std::int32_t>, ClientError> optional_int32(int row, int column) const;
  Expected<std::optional<std::int64_t>, ClientError> optional_int64(int row, int column) const;
  Expected<std::optional<double>, ClientError> optional_float8(int row, int column) const;
  Expected<std::uint32_t, ClientError> oid(int row, int column) const;
  // One-dimensional arrays (int2[], int4[], text[]); an array with a NULL element fails.
  Expected<std::vector<std::int16_t>, ClientError> int16_array(int row, int column) const;
  Expected<std::vector<std::int32_t>, ClientError> int32_array(int row, int column) const;
  Expected<std::vector<std::string>, ClientError> text_array(int row, int column) const;
  // True when the cell is NULL (or out of range): the views skip a row whose required
  // column is NULL, such as the size of a table dropped while the statement ran.
  bool is_null(int row, int column) const;

 private:
  Expected<const char*, ClientError> cell(int row, int column, Oid type, std::string_view type_name,
                                          bool optional) const;
  // Room for `bytes` more, in the last block or a new one.
  char* room_for(std::size_t bytes);
  void push_cell(const char* cell);
  const char* cell_at(int row, int column) const;
  std::vector<Oid> types_;
  int rows_ = 0;
  // Each cell's text with a NUL after it, row after row; null for SQL NULL. The places are
  // kept in chunks, so that no array grown by doubling holds (and is charged) up to twice what
  // it keeps; the texts live in the blocks. Neither ever moves.
  static constexpr std::size_t kCellChunk = 8192;
  std::vector<std::unique_ptr<const char*[]>> cell_chunks_;
  std::size_t cells_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t free_bytes_ = 0;
  // libpq's input buffer, which stays as large as the longest message of the answer, held
  // against the request's budget while the rows are kept.
  friend class PgClient;
  BudgetHold hold_;
};

// How long sending one request may take, and what ends it sooner. libpq's own sends wait
// for as long as the connection takes no data; a request sent under these bounds gives up
// instead, and since a half-sent request leaves the connection unusable, closes it.
struct SendBounds {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds limit{0};  // for the message
  int wake_fd = -1;                    // readable when the send must stop (a cancel); or -1
};

// "2 minutes", "10 seconds", "1 second", or "300 ms" for a length of no whole seconds.
std::string limit_text(std::chrono::milliseconds length);

// What ends the waits of a connection's requests besides each answer's reply limit: the end
// of the request as a whole (a view's one limit, which also covers reopening the connection),
// and a descriptor that becomes readable when the request must stop (a cancel). A request
// that one of them ends closes the connection and fails saying so.
struct Interrupts {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::milliseconds limit{0};  // the request's whole length, for the message
  int wake_fd = -1;
};

// libpq keyword/value settings, in the order they are handed over.
using Settings = std::vector<std::pair<std::string, std::string>>;

class PgClient {
 public:
  // Connects with exactly these settings (expand_dbname off), each attempt (each address of
  // the host) within the settings' connect_timeout as libpq counts it. What the start-up
  // takes from the socket counts against the request's budget as query()'s answer does, and
  // a start-up that does not fit closes the connection. Notices are muted.
  // The connect ends where `interrupts` say too.
  static Expected<PgClient, ClientError> open(const Settings& settings,
                                              const Interrupts& interrupts = {});

  PgClient(PgClient&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)),
        reply_limit_(other.reply_limit_),
        interrupts_(other.interrupts_),
        largest_message_(other.largest_message_),
        input_buffer_(other.input_buffer_) {}
  PgClient& operator=(PgClient&& other) noexcept;
  PgClient(const PgClient&) = delete;
  PgClient& operator=(const PgClient&) = delete;
  ~PgClient();

  PGconn* raw() const { return conn_; }
  // True when the connection is gone. An idle connection learns of a server that closed it
  // only by reading, so a pending end of stream is read here first.
  bool closed();

  // How long batch() and query() wait for the whole answer to one request. The server ends
  // a statement at its statement_timeout itself; this ends the wait on a server or a tunnel
  // that stopped answering: the connection is closed and the request fails saying so.
  // Without it (the default), they wait as libpq does.
  void set_reply_limit(std::optional<std::chrono::milliseconds> limit) { reply_limit_ = limit; }
  // What ends the waits of the requests that follow besides the reply limit; none by default.
  void set_interrupts(const Interrupts& interrupts) { interrupts_ = interrupts; }

  // About the largest message batch() and query() took from the server since the last call
  // (the longest row, error or result): libpq's input buffer grows to hold it and keeps that
  // size for the connection's life.
  std::size_t take_largest_message() { return std::exchange(largest_message_, 0); }

  // Sends the text as one simple query, discards rows (each as it arrives), fails with the
  // first error. What libpq holds of the answer counts against the request's budget as
  // query()'s answer does.
  Expected<void, ClientError> batch(std::string_view text);
  // Runs a statement through the extended protocol with text parameters (NULL for absent).
  // The rows arrive one at a time and are copied into the Rows, charged to the request's
  // budget (a budget of the answer cap's without a request) as they are made; what libpq holds
  // beside them (its input buffer, the row being copied) is held against the same budget. An
  // answer that does not fit closes the connection and fails saying so, as does any exception
  // that leaves the answer half read.
  Expected<Rows, ClientError> query(std::string_view text,
                                    const std::vector<std::optional<std::string>>& params = {});
  // The same, failing unless exactly one row comes back.
  Expected<Rows, ClientError> query_one(std::string_view text,
                                        const std::vector<std::optional<std::string>>& params = {});
  // Sends the text (NUL-terminated: libpq copies it into its output buffer, and a console
  // input may be large) to be prepared as the unnamed statement, without parameter types (the
  // next simple query releases it), bounded as send_query's is; the answer is then read with
  // PQgetResult.
  Expected<void, ClientError> send_prepare(const char* text, const SendBounds& bounds);
  // Sends the text (NUL-terminated, as above) as one simple query (in single-row mode when
  // asked) and waits until it has left, within `bounds`; the results are then read with
  // PQgetResult. Past the deadline or once woken, the connection is closed and the error says
  // why: "The input did not reach the server within ..." or "The run was cancelled before its
  // input reached the server."
  Expected<void, ClientError> send_query(const char* text, const SendBounds& bounds,
                                         bool single_row);

  // Closes the connection at once, whatever it was doing: the server ends the backend's
  // statement and rolls back its transaction. closed() is true afterwards.
  void abandon();
  // Ends an idle connection in order, so that its buffers go. closed() is true afterwards.
  void close();

  // The error of a failed result, or of the connection when the result is absent.
  ClientError error_of(const PGresult* result) const;

 private:
  explicit PgClient(PGconn* conn) : conn_(conn) {}
  class Counting;
  // Drives libpq's connection sequence to its end; each attempt ends at `attempt_limit` after
  // it began (none: no end).
  Expected<void, ClientError> finish_connecting(
      std::optional<std::chrono::milliseconds> attempt_limit);
  // When the answer to a request sent now must have come, and how that limit reads.
  struct ReplyDeadline {
    std::optional<std::chrono::steady_clock::time_point> at;  // none: a wait without end
    std::chrono::milliseconds limit{0};
  };
  // Waits for the answer's next bytes within `deadline` and the interrupts; a wait that they
  // end closes the connection and fails saying so.
  Expected<void, ClientError> await_input(const ReplyDeadline& deadline);
  // Reads until libpq holds a whole result, within `deadline`. What `counting` counts is held
  // as it arrives, and the connection is closed once that does not fit.
  Expected<void, ClientError> await_reply(const ReplyDeadline& deadline, Counting& counting);
  // Holds what libpq holds for the answer `counting` counts (its input buffer and a result of
  // `result_bytes` not yet let go); closes the connection and fails when it does not fit.
  Expected<void, ClientError> hold_what_was_read(Counting& counting, std::size_t result_bytes = 0);
  // Closes the connection after an answer that did not fit the request's budget.
  ClientError does_not_fit(const RequestBudget& budget);
  ReplyDeadline reply_deadline() const;
  // Notes one result's longest row or error as a message taken.
  void note_message(const PGresult* result);
  static ClientError unanswered(std::chrono::milliseconds limit);
  static ClientError stopped();
  static ClientError unasked_stream();
  // Waits until libpq's queued output has left, within `bounds`.
  Expected<void, ClientError> flush_within(const SendBounds& bounds);
  PGconn* conn_ = nullptr;
  std::optional<std::chrono::milliseconds> reply_limit_;
  Interrupts interrupts_;
  std::size_t largest_message_ = 0;
  // About the most libpq took in at once on this connection: its input buffer grows to hold a
  // message whole and never shrinks.
  std::size_t input_buffer_ = 0;
  // Counts what batch() or query() reads while it runs; detached when the connection is
  // abandoned, since the TLS filter it counts in goes with the connection.
  class ReadMeter* reading_ = nullptr;
};

// What every connection of a session is opened from (built once at connect).
struct PostgresConnectParams {
  Settings settings;  // host, hostaddr, port, user, dbname, password, application_name, ...
  TlsMode tls = TlsMode::Disable;
  bool read_only = false;
  std::string ca_file;  // the trust store that TLS certificates are checked against
  // A password was given and it is empty: libpq cannot send that (see empty_password.hpp).
  bool empty_password = false;
  // How long the console may take to send one input (ConsoleLimits).
  std::chrono::milliseconds console_send_limit{120'000};
  // How long a view's, a probe's or a setup statement's answer may take, and a view or a
  // sample as a whole (ReplyLimits).
  std::chrono::milliseconds reply_limit{45'000};
  // How long a console statement may run before the console cancels it, how long the run
  // then waits for it to end, and how long a cancel request may take (ConsoleLimits).
  std::chrono::milliseconds console_run_limit{120'000};
  std::chrono::milliseconds console_run_margin{1'000};
  std::chrono::milliseconds console_cancel_grace{20'000};
  std::chrono::milliseconds cancel_limit{10'000};
};

// The settings for one connection: `params.settings` plus the TLS choice (verify-full
// against `ca_file`, or no TLS at all) and the settings that keep the user's environment
// and files out (no pgpass, no client certificate, no GSS).
Settings connection_settings(const PostgresConnectParams& params);

// Opens one connection, runs `setup` as one batch and, in Safe Mode, makes every later
// transaction read-only, all of it within `interrupts` (which the client no longer keeps
// afterwards). Connection for a failure to connect, Query for a failed batch (the connection
// is closed then).
Result<PgClient> postgres_connect(const PostgresConnectParams& params, std::string_view setup,
                                  const Interrupts& interrupts = {});

// Removes every PG* variable from the process environment.
void neutralise_libpq_environment();

}  // namespace tavolk::postgres
