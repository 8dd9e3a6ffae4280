#include "console.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "safe_mode.hpp"
#include "session.hpp"
#include "socket_meter.hpp"
#include "tavolk/core/heap.hpp"
#include "tavolk/core/results.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::postgres {

namespace {

// Names and messages come in the session's client encoding, which the user may switch
// away from UTF-8; they are shown with U+FFFD for what is not UTF-8.
std::string shown_text(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Sequence sequence = utf8_sequence_at(text, i);
    if (!sequence.valid) {
      out += "\xEF\xBF\xBD";  // each byte of an ill-formed sequence on its own
      ++i;
    } else {
      out.append(text.substr(i, sequence.length));
      i += sequence.length;
    }
  }
  return out;
}

std::optional<std::string> shown_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return shown_text(*text);
}

// Reads the answer of one simple query into the console's answer. Every failure ends up in
// `error`; nothing is returned.
class StatementReader {
 public:
  StatementReader(PostgresSession& session, PgClient& client, ConsoleAnswerWriter& answer,
                  std::optional<SqlError>& error, bool safe_mode)
      : session_(session), client_(client), answer_(answer), error_(error), safe_mode_(safe_mode) {}

  // `text` is NUL-terminated at its end.
  void run(std::string_view text) {
    PGconn* conn = client_.raw();
    // Row by row, so that a statement past the row limit or the byte budget costs no
    // memory: its further rows are dropped as they arrive.
    if (auto sent = client_.send_query(text.data(), session_.console_send_bounds(), true); !sent) {
      fail_to_send(sent.error());
      return;
    }
    // Each statement's limit starts when the one before it ended, as the server's time-out
    // does; an input cannot hold more statements than it has semicolons, plus one, so a
    // server that keeps sending completions cannot keep the limit starting afresh.
    statement_ends_left_ = static_cast<std::size_t>(std::count(text.begin(), text.end(), ';'));
    start_limit();
    ReadMeter meter(conn, kConsoleRowBytes);
    meter_ = &meter;
    while (await_result()) {
      PGresult* raw = PQgetResult(client_.raw());
      if (raw == nullptr) break;
      PgResultPtr result(raw);
      take(raw);
      if (abandoned_) break;
    }
    meter_ = nullptr;
    // An unfinished statement (the answer ended without its completion) is dropped.
    answer_.drop_statement();
  }

  // Has the server prepare the input as the unnamed statement, which parses it without
  // running it, waiting for the answer as run() does. False when it was not prepared; the
  // error says why.
  bool prepare(std::string_view text) {
    if (auto sent = client_.send_prepare(text.data(), session_.console_send_bounds()); !sent) {
      fail_to_send(sent.error());
      return false;
    }
    start_limit();
    ReadMeter meter(client_.raw(), kConsoleRowBytes);
    meter_ = &meter;
    std::optional<ClientError> failure;
    while (await_result()) {
      PGresult* raw = PQgetResult(client_.raw());
      if (raw == nullptr) break;
      PgResultPtr result(raw);
      if (PQresultStatus(raw) != PGRES_COMMAND_OK && !failure) failure = client_.error_of(raw);
    }
    meter_ = nullptr;
    if (abandoned_) return false;
    if (failure) error_ = postgres_sql_error(*failure);
    return !failure;
  }

  // The most one message took: what libpq's input buffer grew to, about.
  std::size_t largest_message() const { return largest_message_; }

 private:
  // Reads until libpq holds a whole result, watching what it reads meanwhile; false when
  // the connection was closed because one row would not fit the answer.
  bool await_result() {
    PGconn* conn = client_.raw();
    if (PQisBusy(conn) == 0) return true;  // read with an earlier one
    meter_->mark();
    while (PQisBusy(conn) != 0) {
      Readiness ready = wait_input();
      if (ready == Readiness::TimedOut) {
        give_up();
        return false;
      }
      bool read = ready == Readiness::Readable && PQconsumeInput(conn) != 0;
      if (meter_->over()) {
        abandon();
        return false;
      }
      if (!read) break;  // PQgetResult reports the failure
    }
    note_read();
    return true;
  }

  void note_read() {
    largest_message_ = std::max<std::size_t>(largest_message_, meter_->since_mark());
  }

  // A send that a cancel or the session's drop stopped says which.
  void fail_to_send(const ClientError& failure) {
    error_ = postgres_sql_error(failure);
    if (session_.console_dropped()) error_->message = std::string(kConsoleDroppedMessage);
  }

  void start_limit() {
    limit_at_ =
        std::chrono::steady_clock::now() + run_limit() + session_.params().console_run_margin;
  }

  // A statement ended: the next one's limit starts.
  void statement_ended() {
    if (stop_ != Stop::None || statement_ends_left_ == 0) return;
    --statement_ends_left_;
    start_limit();
  }

  // Waits for the server's next bytes. A cancel asks the server to end the statement, which
  // it does at once with the statement's error. The server ends a statement at its own
  // two-minute time-out too, but not one whose answer is lost on the way, nor one whose
  // time-out the user lifted: past the run limit the console sends a cancel itself. A server
  // or a tunnel that dropped the cancel would keep the run waiting for as long as the
  // statement takes, so after the grace (at once when the session is dropped) the wait ends
  // as timed out.
  Readiness wait_input() {
    PGconn* conn = client_.raw();
    for (;;) {
      if (session_.console_dropped()) {
        stop_ = Stop::Dropped;
        return Readiness::TimedOut;
      }
      // The wake stays signalled until the next run clears it: after a cancel only the drop
      // is watched.
      if (grace_end_) {
        Readiness ready = wait_readable(conn, session_.console_drop_fd(), *grace_end_);
        if (ready == Readiness::Woken) continue;
        return ready;
      }
      Readiness ready = wait_readable(conn, session_.console_wake_fd(), limit_at_);
      if (ready == Readiness::Woken) {
        stop_ = Stop::Cancel;
        grace_end_ = std::chrono::steady_clock::now() + grace();
      } else if (ready == Readiness::TimedOut) {
        stop_ = Stop::Limit;
        grace_end_ = std::chrono::steady_clock::now() + grace();
        (void)session_.cancel_request();
      } else {
        return ready;
      }
    }
  }

  std::chrono::milliseconds grace() const { return session_.params().console_cancel_grace; }
  std::chrono::milliseconds run_limit() const { return session_.params().console_run_limit; }

  // The row being read cannot be shown and libpq would hold all of it: the connection goes,
  // and with it the statement.
  void abandon() {
    close_connection(SqlError{std::string(kConsoleBudgetMessage), std::nullopt,
                              std::string(kConsoleRowClosedDetail), std::nullopt, std::nullopt});
  }

  // The statement did not end after a cancel, or the session went: only closing the
  // connection ends the wait.
  void give_up() {
    std::string why = stop_ == Stop::Dropped ? std::string(kConsoleDroppedMessage)
                      : stop_ == Stop::Limit
                          ? console_limit_unanswered_message(run_limit(), grace())
                          : console_cancel_unanswered_message(grace());
    close_connection(
        SqlError{std::move(why), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  }

  void close_connection(SqlError why) {
    note_read();
    abandoned_ = true;
    stopped_ = true;
    meter_->detach();
    client_.abandon();
    answer_.drop_statement();
    error_ = std::move(why);
  }

  // COPY ... TO STDOUT: the data is not shown; its completion counts the rows.
  void skip_copy_data() {
    PGconn* conn = client_.raw();
    bool marked = false;
    for (;;) {
      char* buffer = nullptr;
      int got = PQgetCopyData(conn, &buffer, 1);
      if (got > 0) {
        PQfreemem(buffer);
        if (marked) note_read();
        marked = false;
        continue;
      }
      if (got != 0) return;
      if (!marked) meter_->mark();
      marked = true;
      Readiness ready = wait_input();
      if (ready == Readiness::TimedOut) return give_up();
      bool read = ready == Readiness::Readable && PQconsumeInput(conn) != 0;
      if (meter_->over()) return abandon();
      if (!read) return;
    }
  }

  void take(const PGresult* result) {
    PGconn* conn = client_.raw();
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY)
      statement_ended();
    switch (status) {
      case PGRES_COPY_OUT: skip_copy_data(); return;
      case PGRES_COPY_IN:
        // The console has no data to send; the server fails the COPY with this text.
        PQputCopyEnd(conn, "the console sends no COPY data");
        return;
      default: break;
    }
    if (stopped_) return;
    switch (PQresultStatus(result)) {
      case PGRES_SINGLE_TUPLE:
        start_statement(result);
        take_rows(result);
        break;
      case PGRES_TUPLES_OK:
        start_statement(result);
        take_rows(result);
        if (!stopped_) finish_statement(result);
        break;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: finish_statement(result); break;
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE: fail_with(postgres_sql_error(client_.error_of(result))); break;
      default: break;  // notices come through the (muted) notice processor, not here
    }
  }

  // Whether the statement being read will be listed: results past the statement limit and
  // after the budget ran out are thrown away, so they are neither kept nor charged.
  bool listing() const {
    return !budget_exceeded_ && answer_.statements() < kConsoleStatementLimit;
  }

  // The run stops showing results here. In Safe Mode the one statement is cancelled (it is
  // rolled back anyway); outside it the statements go on as the input asked, unlisted: a
  // cancel would roll back the input's implicit transaction while earlier statements are
  // listed as done.
  void exceed_budget() {
    budget_exceeded_ = true;
    answer_.drop_statement();
    error_ = SqlError{std::string(kConsoleBudgetMessage), std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt};
    if (safe_mode_ && !cancel_requested_) {
      cancel_requested_ = true;
      (void)session_.cancel_request();
    }
  }

  void start_statement(const PGresult* result) {
    if (answer_.in_statement() || !listing()) return;
    answer_.begin_statement();
    truncated_ = false;
    int columns = PQnfields(result);
    for (int c = 0; c < columns; ++c) {
      if (!answer_.column(shown_text(PQfname(result, c)))) {
        exceed_budget();
        return;
      }
    }
  }

  void take_rows(const PGresult* result) {
    int rows = PQntuples(result);
    int columns = PQnfields(result);
    if (!answer_.in_statement()) return;  // not listed
    for (int r = 0; r < rows; ++r) {
      if (answer_.rows() < kConsoleRowLimit) {
        answer_.begin_row();
        for (int c = 0; c < columns; ++c) {
          if (PQgetisnull(result, r, c)) {
            if (!answer_.null_cell()) return exceed_budget();
            continue;
          }
          std::string_view value(PQgetvalue(result, r, c),
                                 static_cast<std::size_t>(PQgetlength(result, r, c)));
          json::QuotedWithin written = answer_.cell(value);
          // Text that is not UTF-8 fails as such even past the budget: the message names
          // what the user can mend. Only the cell that ends the run is checked apart.
          if (written == json::QuotedWithin::OverBudget && is_valid_utf8(value))
            return exceed_budget();
          if (written != json::QuotedWithin::Written) {
            // Only after the user switched client_encoding; the run ends here rather than
            // hand the interface text it cannot read.
            return fail_with(
                SqlError{"a value of the result is not UTF-8 text; set client_encoding "
                         "to UTF8 to see it",
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt});
          }
        }
        answer_.end_row();
      } else if (!truncated_) {
        truncated_ = true;
        // In Safe Mode the one statement runs in a read-only transaction that is rolled back
        // anyway, so it is stopped. Outside it the statement is left to finish: the input
        // runs as one implicit transaction, and a cancel would roll back the statements
        // before it while the output lists them as done.
        if (safe_mode_) {
          cancel_requested_ = true;
          (void)session_.cancel_request();
        }
      }
    }
  }

  void finish_statement(const PGresult* result) {
    if (!listing()) {
      answer_.drop_statement();
      return;
    }
    // A statement without rows (an UPDATE, an empty query) is listed with no columns.
    bool truncated = answer_.in_statement() && truncated_;
    answer_.end_statement(command_tag_count(PQcmdStatus(const_cast<PGresult*>(result))), truncated);
  }

  void fail_with(SqlError error) {
    stopped_ = true;
    // The cancel that the run limit sent took effect (or the server's own time-out did,
    // which is the same limit).
    if (stop_ == Stop::Limit && error.code == kQueryCanceledCode)
      error.message = console_limit_cancelled_message(run_limit());
    if (cancel_requested_ && error.code == kQueryCanceledCode) {
      // The row-limit or budget cancel took effect: the statement it stopped is listed with
      // the rows it kept (none after the budget ran out), and its cancellation is no error
      // of the user's.
      if (answer_.in_statement()) answer_.end_statement(answer_.rows(), truncated_);
    } else {
      // A failure after the budget ran out replaces its message: the failure rolled back
      // the whole input, which matters more.
      error_ = std::move(error);
    }
    answer_.drop_statement();
  }

  PostgresSession& session_;
  PgClient& client_;
  ConsoleAnswerWriter& answer_;
  std::optional<SqlError>& error_;
  const bool safe_mode_;
  bool budget_exceeded_ = false;
  bool truncated_ = false;  // of the open statement
  bool cancel_requested_ = false;
  bool stopped_ = false;  // after a failure the rest of the answer is read and dropped
  bool abandoned_ = false;
  std::size_t largest_message_ = 0;
  ReadMeter* meter_ = nullptr;  // while run() reads
  // What ended the wait for the answer, if anything did before the server.
  enum class Stop { None, Cancel, Limit, Dropped };
  Stop stop_ = Stop::None;
  std::optional<std::chrono::steady_clock::time_point> limit_at_;   // the statement's limit
  std::optional<std::chrono::steady_clock::time_point> grace_end_;  // after a cancel
  std::size_t statement_ends_left_ = 0;  // that may start the limit afresh
};

constexpr std::string_view kClosedAfterCancel =
    ", so the console closed its connection; the server rolls back what the input had not "
    "committed once it notices. The console reconnects on the next run.";

// libpq takes the input as a C string and copies it into its output buffer. The input itself
// goes when only blanks that the server skips as well follow the trimmed text, so that a large
// input is not copied once more; otherwise the trimmed text is copied into `copy`. The view
// returned ends where a NUL follows.
std::string_view sendable(const std::string& input, std::string_view text, std::string& copy) {
  const char* end = input.data() + input.size();
  const char* after = text.data() + text.size();
  if (std::string_view(after, static_cast<std::size_t>(end - after))
          .find_first_not_of(" \t\n\r\f") == std::string_view::npos)
    return std::string_view(text.data(), static_cast<std::size_t>(end - text.data()));
  copy.assign(text);
  return copy;
}

// Outside Safe Mode the console connection carries what the input left on it; it is closed
// for its buffers only when it holds none of that.
bool holds_nothing(PgClient& client) {
  if (PQtransactionStatus(client.raw()) != PQTRANS_IDLE) return false;
  auto rows = client.query_one(kConsoleStateProbe, {std::string(PQuser(client.raw()))});
  if (!rows) return false;
  auto nothing = rows->boolean(0, 0);
  return nothing && *nothing;
}

}  // namespace

std::string console_cancel_unanswered_message(std::chrono::milliseconds grace) {
  return "The statement did not end within " + limit_text(grace) + " of the cancel" +
         std::string(kClosedAfterCancel);
}

std::string console_limit_unanswered_message(std::chrono::milliseconds limit,
                                             std::chrono::milliseconds grace) {
  return "The statement did not end within " + limit_text(limit) +
         ", the console's limit, nor within " + limit_text(grace) + " of the cancel sent then" +
         std::string(kClosedAfterCancel);
}

std::string console_limit_cancelled_message(std::chrono::milliseconds limit) {
  return "The statement did not end within " + limit_text(limit) +
         ", the console's limit, and was cancelled.";
}

SqlError postgres_sql_error(const ClientError& error) {
  SqlError out;
  if (error.report) {
    out.message = shown_text(error.report->message);
    out.code = error.report->code;
    out.detail = shown_optional_text(error.report->detail);
    out.hint = shown_optional_text(error.report->hint);
    out.position = error.report->position;
  } else {
    out.message = shown_text(error.text);
  }
  return out;
}

std::uint64_t command_tag_count(std::string_view tag) {
  std::size_t space = tag.rfind(' ');
  std::string_view word = space == std::string_view::npos ? tag : tag.substr(space + 1);
  if (word.empty()) return 0;
  std::uint64_t count = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (count > (UINT64_MAX - digit) / 10) return 0;
    count = count * 10 + digit;
  }
  return count;
}

Result<json::Value> PostgresSession::run_console(const std::string& input) {
  return console_value_of(run_console_answer(input));
}

Result<ConsoleAnswer> PostgresSession::run_console_answer(const std::string& input) {
  std::string_view text = trim_unicode_whitespace(input);
  if (text.empty()) return fail(CoreError::invalid_input(std::string(kNothingToRun)));
  const bool safe_mode = params_.read_only;
  ConsoleAnswerWriter answer(kConsoleResultBytes);
  std::optional<SqlError> error;
  double duration_ms = 0;
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    error = SqlError{std::string(kNulCharacterMessage), std::nullopt, std::nullopt, std::nullopt,
                     static_cast<std::uint32_t>(character_count(text.substr(0, nul)) + 1)};
    return answer.finish(error, safe_mode, duration_ms);
  }
  std::string copy;
  const std::string_view sent = sendable(input, text, copy);
  {
    std::lock_guard console(console_mutex_);
    if (console_dropped_) return fail(CoreError::connection(std::string(kConsoleDroppedBeforeRun)));
    // A cancel of an earlier run does not stop this one; one from now on stops the opening of
    // the connection too.
    console_wake_.clear();
    auto opened = console_connection();
    if (!opened) {
      if (console_dropped_)
        return fail(CoreError::connection(std::string(kConsoleDroppedBeforeRun)));
      if (console_wake_.signalled())
        return fail(CoreError::connection(std::string(kConsoleCancelledConnecting)));
      return fail(std::move(opened).error());
    }
    PgClient& client = **opened;
    // An exception (a block past the request's budget) may leave an answer half read on the
    // connection: it goes then, and the next run opens a new one.
    struct CloseOnThrow {
      PostgresSession& session;
      const int exceptions = std::uncaught_exceptions();
      ~CloseOnThrow() {
        if (std::uncaught_exceptions() <= exceptions || !session.console_client_) return;
        session.console_client_->abandon();
        session.console_client_.reset();
      }
    } close_on_throw{*this};
    auto token = cancel_token_of(client.raw(), params_.tls == TlsMode::Require, params_.ca_file);
    if (token) token->time_limit = params_.cancel_limit;
    {
      std::lock_guard guard(cancel_mutex_);
      console_cancel_token_ = std::move(token);
    }

    auto started = std::chrono::steady_clock::now();
    StatementReader reader(*this, client, answer, error, safe_mode);
    if (safe_mode) {
      // What needs no catalogue is checked before the server sees the text: preparing runs
      // nothing, but its analysis already converts literals to their types, and a domain's
      // check or an array's element input runs there, outside the read-only transaction. The
      // names the statement uses are then looked up inside the run's own transaction, so that
      // the check and the statement see one catalogue.
      SafeModeStop stop{started + kSafeModeCheckLimit, console_wake_.fd(), &console_dropped_};
      auto statement = safe_mode_read(text, stop);
      if (!statement) {
        error = std::move(statement).error();
      } else {
        // Whatever the statement met, nothing it did survives: the transaction is rolled
        // back, and advisory locks taken at session level (which a rollback keeps) are
        // released.
        struct Undo {
          PgClient& client;
          ~Undo() {
            (void)client.batch(kSafeModeEnd);
            (void)client.batch(kSafeModeUnlock);
          }
        } undo{client};
        // Safe Mode's own requests before the statement (its transaction, the look-up) end
        // within the run's limit too, and a cancel ends them; the statement's reader keeps
        // its own limits.
        client.set_interrupts(Interrupts{started + params_.console_run_limit,
                                         params_.console_run_limit, console_wake_.fd()});
        auto begun = client.batch(kSafeModeBegin);
        Expected<SafeModeCatalogue, SqlError> catalogue =
            begun ? safe_mode_look_up(client, *statement)
                  : fail(SqlError{postgres_error_text(begun.error()), std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt});
        client.set_interrupts(Interrupts{std::nullopt, {}, console_wake_.fd()});
        if (!catalogue) {
          error = std::move(catalogue).error();
        } else if (auto refused = safe_mode_judge(*statement, *catalogue, stop)) {
          error = std::move(*refused);
        } else if (!reader.prepare(sent)) {
          // Preparing parses the input without running it: a statement about objects that do
          // not exist stops here.
          if (error && error->message.find(kSeveralStatementsMarker) != std::string::npos)
            error->message = std::string(kSafeModeMessage);
        } else {
          reader.run(sent);
        }
      }
    } else {
      reader.run(sent);
    }
    duration_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    // libpq keeps its buffers at the largest message they held. A Safe Mode connection
    // holds nothing a later run needs, so after a large message it goes and the next run
    // opens a new one; outside Safe Mode it may keep the input's transaction, temporary
    // tables and settings, and goes then only when it holds none of them (or when a row too
    // large to show made the reader close it).
    const bool large =
        reader.largest_message() > kConsoleKeptBufferBytes || sent.size() > kConsoleKeptBufferBytes;
    bool release = client.raw() == nullptr;
    if (!release && large) release = safe_mode || holds_nothing(client);
    if (release) {
      console_client_.reset();
      give_back_free_heap();
    }
  }
  return answer.finish(error, safe_mode, duration_ms);
}

Result<PgClient*> PostgresSession::console_connection() {
  if (console_client_ && !console_client_->closed()) return &*console_client_;
  std::string setup(kConsoleSetup);
  if (params_.read_only) setup += "; " + std::string(kSafeModeStringsSetup);
  auto opened = postgres_connect(params_, setup, Interrupts{std::nullopt, {}, console_wake_.fd()});
  if (!opened) return fail(std::move(opened).error());
  console_client_ = std::move(*opened);
  if (!params_.read_only) return &*console_client_;

  auto unusable = [&](std::string why) -> Result<PgClient*> {
    console_client_.reset();
    return fail(CoreError::query(std::move(why)));
  };
  auto settings = console_client_->query_one(kSafeModeStringsReadBack);
  if (!settings) return unusable(postgres_error_text(settings.error()));
  auto strings = settings->text(0, 0);
  auto encoding = settings->text(0, 1);
  if (!strings || !encoding) return unusable("Safe Mode could not read the console's settings");
  if (*strings != "on" || *encoding != "UTF8") {
    return unusable(
        "Safe Mode could not pin standard_conforming_strings to on and the client "
        "encoding to UTF8 on the console connection (the server reports " +
        *strings + " and " + *encoding +
        "), so its check could read the statement otherwise than the server; "
        "Safe Mode runs nothing on this connection.");
  }
  return &*console_client_;
}

Result<void> PostgresSession::cancel_request() {
  std::optional<Result<CancelToken>> token;
  {
    std::lock_guard guard(cancel_mutex_);
    token = console_cancel_token_;
  }
  if (!token) return {};
  if (!*token) return fail(token->error());
  return send_cancel_request(**token);
}

SendBounds PostgresSession::console_send_bounds() {
  return SendBounds{std::chrono::steady_clock::now() + params_.console_send_limit,
                    params_.console_send_limit, console_wake_.fd()};
}

void PostgresSession::dropped() {
  console_dropped_ = true;
  console_drop_.signal();
  console_wake_.signal();
}

Result<void> PostgresSession::cancel_console() {
  // First the run that is still sending, which ends at once; then the statement running on
  // the server, if the input got there.
  console_wake_.signal();
  return cancel_request();
}

}  // namespace tavolk::postgres
