#include "console.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <utility>

#include "safe_mode.hpp"
#include "tavolk/core/results.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::sqlite {

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Names of SQLite's primary result codes 0 to 26; codes without a name of their own (and
// SQLITE_ERROR, whose message already says everything) show as "Unknown".
constexpr std::array<std::string_view, 27> kCodeNames = {
    "Unknown",                          // 0 OK
    "Unknown",                          // 1 ERROR
    "InternalMalfunction",              // 2
    "PermissionDenied",                 // 3
    "OperationAborted",                 // 4
    "DatabaseBusy",                     // 5
    "DatabaseLocked",                   // 6
    "OutOfMemory",                      // 7
    "ReadOnly",                         // 8
    "OperationInterrupted",             // 9
    "SystemIoFailure",                  // 10
    "DatabaseCorrupt",                  // 11
    "NotFound",                         // 12
    "DiskFull",                         // 13
    "CannotOpen",                       // 14
    "FileLockingProtocolFailed",        // 15
    "Unknown",                          // 16 EMPTY
    "SchemaChanged",                    // 17
    "TooBig",                           // 18
    "ConstraintViolation",              // 19
    "TypeMismatch",                     // 20
    "ApiMisuse",                        // 21
    "NoLargeFileSupport",               // 22
    "AuthorizationForStatementDenied",  // 23
    "Unknown",                          // 24 FORMAT
    "ParameterOutOfRange",              // 25
    "NotADatabase",                     // 26
};

std::string budget_message(std::size_t limit) {
  std::string amount =
      limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB" : std::to_string(limit) + " bytes";
  return "SQLite console result exceeds " + amount + "; select fewer or smaller values";
}

RunFailure budget_exceeded(std::size_t limit) {
  return {RunFailure::Source::Engine, 0, budget_message(limit), -1};
}

RunFailure execute_failure(sqlite3* db, int code) {
  SqliteFailure failure = sqlite_failure(db, code);
  return {RunFailure::Source::Execute, failure.code, std::move(failure.message), -1};
}

RunFailure engine_failure(std::string message) {
  return {RunFailure::Source::Engine, 0, std::move(message), -1};
}

// Writes the current row's cells into the answer, each charged against its budget as it
// is written; false once the budget is spent.
bool write_row(sqlite3_stmt* statement, int columns, ConsoleAnswerWriter& answer) {
  answer.begin_row();
  for (int i = 0; i < columns; ++i) {
    sqlite3_value* value = sqlite3_column_value(statement, i);
    switch (sqlite3_value_type(value)) {
      case SQLITE_NULL:
        if (!answer.null_cell()) return false;
        continue;
      case SQLITE_INTEGER: {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits,
                                       static_cast<std::int64_t>(sqlite3_value_int64(value)));
        (void)ec;
        if (answer.cell(std::string_view(digits, static_cast<std::size_t>(end - digits))) ==
            json::QuotedWithin::OverBudget)
          return false;
        continue;
      }
      case SQLITE_TEXT: {
        // Ill-formed UTF-8 is written with U+FFFD in its place.
        const unsigned char* text = sqlite3_value_text(value);
        std::string_view view;
        if (text != nullptr)
          view = std::string_view(reinterpret_cast<const char*>(text),
                                  static_cast<std::size_t>(sqlite3_value_bytes(value)));
        if (answer.cell(view) == json::QuotedWithin::OverBudget) return false;
        continue;
      }
      default:
        // Reals and blob previews: short texts.
        if (answer.cell(*sqlite_cell_text(value)) == json::QuotedWithin::OverBudget) return false;
        continue;
    }
  }
  answer.end_row();
  return true;
}

// Runs one prepared statement to its end and writes its result; a failure stops the run
// (the caller drops what was written of it). A statement whose result is not kept (past the
// statement limit) still runs as far, but its names and cells are neither read nor charged.
std::optional<RunFailure> run_statement(sqlite3* db, sqlite3_stmt* statement,
                                        ConsoleAnswerWriter& answer, std::size_t result_bytes,
                                        bool keep) {
  int columns = sqlite3_column_count(statement);
  if (keep) answer.begin_statement();
  for (int i = 0; keep && i < columns; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    if (name == nullptr) return execute_failure(db, SQLITE_NOMEM);
    if (!is_valid_utf8(name)) {
      return engine_failure("The result column " + std::to_string(i + 1) +
                            " has a name that is not valid UTF-8.");
    }
    if (!answer.column(name)) return budget_exceeded(result_bytes);
  }

  if (columns == 0) {
    int rc = sqlite3_step(statement);
    std::optional<RunFailure> step_failure;
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) step_failure = execute_failure(db, rc);
    int reset = sqlite3_reset(statement);
    if (step_failure) return step_failure;
    if (rc == SQLITE_ROW) return engine_failure(std::string(kExecuteReturnedResults));
    if (reset != SQLITE_OK) return execute_failure(db, reset);
    if (keep) answer.end_statement(static_cast<std::uint64_t>(sqlite3_changes64(db)), false);
    return std::nullopt;
  }

  std::size_t stepped = 0;
  bool truncated = false;
  for (;;) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      if (stepped == kConsoleMaxRows) {
        truncated = true;
        sqlite3_reset(statement);
        break;
      }
      ++stepped;
      if (!keep) continue;
      if (!write_row(statement, columns, answer)) {
        sqlite3_reset(statement);
        return budget_exceeded(result_bytes);
      }
    } else if (rc == SQLITE_DONE) {
      int reset = sqlite3_reset(statement);
      if (reset != SQLITE_OK) return execute_failure(db, reset);
      break;
    } else {
      // The message belongs to this step; read it before the reset can replace it.
      RunFailure failure = execute_failure(db, rc);
      sqlite3_reset(statement);
      return failure;
    }
  }
  if (keep) answer.end_statement(stepped, truncated);
  return std::nullopt;
}

int cancel_check(void* handle) noexcept {
  return static_cast<InterruptHandle*>(handle)->cancel_requested() ? 1 : 0;
}

// Opens the console connection into the empty slot (REQUIRES: the slot's lock is held).
Result<void> open_console_connection(const ConsoleJob& job) {
  Connection connection = TAVOLK_TRY(sqlite_open(job.path, job.read_only, job.limits));
  if (job.read_only) TAVOLK_CHECK(sqlite_install_safe_mode(connection));
  sqlite3_progress_handler(connection.handle(), kConsoleCancelCheckSteps, &cancel_check,
                           connection.interrupt_handle().get());
  {
    std::lock_guard lock(job.interrupt->mutex);
    job.interrupt->handle = connection.interrupt_handle();
  }
  job.connection->connection.emplace(std::move(connection));
  return {};
}

}  // namespace

std::string_view sqlite_code_name(int code) {
  auto primary = static_cast<std::size_t>(code & 0xff);
  return primary < kCodeNames.size() ? kCodeNames[primary] : "Unknown";
}

SqlError sqlite_sql_error(const RunFailure& failure, bool read_only) {
  SqlError error;
  switch (failure.source) {
    case RunFailure::Source::Engine: error.message = failure.message; break;
    case RunFailure::Source::Prepare:
    case RunFailure::Source::Execute: {
      error.message = failure.message.empty() ? "Error code " + std::to_string(failure.code) +
                                                    ": " + sqlite3_errstr(failure.code)
                                              : failure.message;
      bool named = sqlite_code_name(failure.code) != "Unknown";
      if (failure.source == RunFailure::Source::Prepare && !named && failure.offset >= 0) {
        // A syntax error or an unknown name: the message says what, the position where.
        error.position = static_cast<std::uint32_t>(failure.offset) + 1;
      } else {
        error.code = std::string(sqlite_code_name(failure.code));
      }
      break;
    }
  }
  if (read_only && error.message.find("readonly") != std::string::npos) {
    error.hint = std::string(kSafeModeHint);
  }
  return error;
}

std::uint32_t sqlite_console_position(std::string_view input, std::size_t statement_offset,
                                      std::uint32_t statement_position) {
  std::size_t byte = statement_offset + std::max<std::uint32_t>(statement_position, 1) - 1;
  if (byte > input.size()) byte = input.size();
  std::size_t characters = character_count(input.substr(0, byte));
  return static_cast<std::uint32_t>(std::min<std::size_t>(characters + 1, UINT32_MAX));
}

std::string sqlite_real_text(double value) {
  return plain_decimal(value);
}

std::optional<std::string> sqlite_cell_text(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER:
      return std::to_string(static_cast<std::int64_t>(sqlite3_value_int64(value)));
    case SQLITE_FLOAT: return sqlite_real_text(sqlite3_value_double(value));
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_value_text(value);
      if (text == nullptr) return std::string();
      auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
      return to_valid_utf8(std::string_view(reinterpret_cast<const char*>(text), size));
    }
    default: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(value));
      auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "x'";
      for (std::size_t i = 0; i < size && i < kConsoleBlobPreviewBytes; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xf];
      }
      if (size > kConsoleBlobPreviewBytes) out += "\u2026";
      out += "' (" + std::to_string(size) + " bytes)";
      return out;
    }
  }
}

std::optional<SqlError> sqlite_run_statements(Connection& connection, std::string_view input,
                                              bool read_only, std::size_t result_bytes,
                                              ConsoleAnswerWriter& answer) {
  sqlite3* db = connection.handle();
  const InterruptHandle& interrupt = *connection.interrupt_handle();
  std::optional<SqlError> run_error;
  // SQLite reads a NUL as the end of the text: what follows it would be dropped without a
  // word while the run reports success.
  if (std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    return SqlError{std::string(kNulCharacterMessage), std::nullopt, std::nullopt, std::nullopt,
                    sqlite_console_position(input, 0, static_cast<std::uint32_t>(nul + 1))};
  }
  std::size_t offset = 0;
  auto stop = [&](const RunFailure& failure) {
    SqlError error = sqlite_sql_error(failure, read_only);
    if (error.position) {
      error.position = sqlite_console_position(input, offset, *error.position);
    }
    run_error = std::move(error);
  };

  while (offset < input.size()) {
    std::string_view rest = input.substr(offset);
    if (rest.size() > static_cast<std::size_t>(INT_MAX)) {
      stop({RunFailure::Source::Execute, SQLITE_TOOBIG, "", -1});
      break;
    }
    // A cancel that arrived while no statement was active would be forgotten by SQLite
    // when the next statement starts.
    if (interrupt.cancel_requested()) {
      stop(execute_failure(nullptr, SQLITE_INTERRUPT));
      break;
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, rest.data(), static_cast<int>(rest.size()), 0, &raw, &tail);
    PreparedStatement statement(raw);
    if (rc != SQLITE_OK) {
      SqliteFailure failure = sqlite_failure(db, rc);
      stop({RunFailure::Source::Prepare, failure.code, std::move(failure.message),
            sqlite3_error_offset(db)});
      break;
    }
    std::size_t statement_offset = offset;
    auto consumed = tail != nullptr ? static_cast<std::size_t>(tail - rest.data()) : 0;
    offset = consumed > 0 && consumed < rest.size() ? offset + consumed : input.size();
    if (!statement) continue;  // only blanks, comments or a lone semicolon

    bool keep = answer.statements() < kConsoleMaxStatements;
    if (auto failure = run_statement(db, statement.get(), answer, result_bytes, keep)) {
      answer.drop_statement();
      offset = statement_offset;
      stop(*failure);
      break;
    }
  }
  return run_error;
}

namespace {

bool session_dropped(const ConsoleJob& job) {
  std::lock_guard lock(job.interrupt->mutex);
  return job.interrupt->session_dropped;
}

}  // namespace

Result<ConsoleAnswer> sqlite_console_run(const ConsoleJob& job) {
  // Held for the whole job: the next request's job waits here, also when this job's
  // request was abandoned.
  std::lock_guard connection_lock(job.connection->mutex);
  if (session_dropped(job)) return fail(CoreError::connection(std::string(kSessionDroppedMessage)));
  if (!job.connection->connection) TAVOLK_CHECK(open_console_connection(job));
  Connection& connection = *job.connection->connection;
  sqlite3* db = connection.handle();
  InterruptHandle& interrupt = *connection.interrupt_handle();

  auto started = std::chrono::steady_clock::now();
  ConsoleAnswerWriter answer(job.limits.console_result_bytes);
  std::optional<SqlError> error;
  {
    // Ends the run also when the runner throws, so no later cancel counts for it.
    struct RunScope {
      InterruptHandle& handle;
      explicit RunScope(InterruptHandle& h) : handle(h) { handle.begin_run(); }
      ~RunScope() { handle.end_run(); }
    } scope(interrupt);
    // A drop that came after the check above but before the run began found no run to
    // interrupt; the drop sets its mark before it interrupts, so one of the two sees it.
    if (session_dropped(job)) interrupt.interrupt();
    try {
      error = sqlite_run_statements(connection, job.input, job.read_only,
                                    job.limits.console_result_bytes, answer);
    } catch (const BudgetExceeded& refused) {
      // The run stops as after any error: what it wrote of its statement goes, an open
      // transaction is rolled back below.
      RequestBudget::Soft soft;
      if (answer.in_statement()) answer.drop_statement();
      error = SqlError{sqlite_too_large_console(refused.what()), std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt};
    }
  }
  // From here on a cancel finds no run: the closing ROLLBACK must not be interrupted.

  if (sqlite3_get_autocommit(db) == 0) {
    // An open transaction would keep the file locked for every other application until
    // the next run; its failure leaves nothing more to do.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!error) {
      error = SqlError{std::string(kOpenTransactionMessage), std::nullopt, std::nullopt,
                       std::string(kOpenTransactionHint), std::nullopt};
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  double duration_ms = std::chrono::duration<double, std::milli>(elapsed).count();
  if (session_dropped(job)) {
    // Nobody will run on this connection again: close it now rather than when the last
    // holder of the session lets go, so the file is not held open meanwhile.
    {
      std::lock_guard lock(job.interrupt->mutex);
      job.interrupt->handle.reset();
    }
    job.connection->connection.reset();
  }
  return answer.finish(error, job.read_only, duration_ms);
}

ConsoleQueue::Turn ConsoleQueue::wait() {
  std::unique_lock lock(mutex_);
  std::uint64_t ticket = next_ticket_++;
  turn_changed_.wait(lock, [&] { return serving_ == ticket; });
  return Turn(*this);
}

std::uint64_t ConsoleQueue::pending() const {
  std::lock_guard lock(mutex_);
  return next_ticket_ - serving_;
}

void ConsoleQueue::release() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  turn_changed_.notify_all();
}

Result<json::Value> SqliteSession::run_console(const std::string& input) {
  return console_value_of(run_console_answer(input));
}

Result<ConsoleAnswer> SqliteSession::run_console_answer(const std::string& input) {
  return sqlite_blocking([&]() -> Result<ConsoleAnswer> {
    ConsoleQueue::Turn turn = console_queue_.wait();
    ConsoleJob job{path_, input, read_only_, limits_, console_connection_, console_interrupt_};
    return sqlite_console_run(job);
  });
}

void SqliteSession::dropped() {
  std::lock_guard lock(console_interrupt_->mutex);
  console_interrupt_->session_dropped = true;
  if (console_interrupt_->handle) console_interrupt_->handle->interrupt();
}

Result<void> SqliteSession::cancel_console() {
  return sqlite_blocking([&]() -> Result<void> {
    std::lock_guard lock(console_interrupt_->mutex);
    if (console_interrupt_->handle) console_interrupt_->handle->interrupt();
    return {};
  });
}

}  // namespace tavolk::sqlite
