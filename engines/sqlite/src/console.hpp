// The SQLite console: runs the text the user typed against the session's file on a
// connection of its own, statement by statement, and answers the console output.
//
// The statement runner cuts the input with SQLite's own parser, one prepare at a time, so
// that each statement runs to its end before the next is read (a CREATE TABLE is visible to
// the INSERT after it). It keeps no state between calls and takes no lock: the console job
// calls it while holding the console connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "session.hpp"
#include "tavolk/core/engine.hpp"

struct sqlite3_value;

namespace tavolk::sqlite {

// At most this many statement results are reported per run; later statements still run.
inline constexpr std::size_t kConsoleMaxStatements = 50;
// At most this many rows are read per statement; the 1001st only sets `truncated`.
inline constexpr std::size_t kConsoleMaxRows = 1000;
// Blob cells show this many leading bytes in hex, so that one blob cannot fill the grid.
inline constexpr std::size_t kConsoleBlobPreviewBytes = 32;
// A running statement looks for a cancel this often (in virtual-machine steps). A cancel
// that lands between two statements is otherwise cleared by SQLite when the next one
// starts; this keeps it.
inline constexpr int kConsoleCancelCheckSteps = 1000;

inline constexpr std::string_view kSafeModeHint =
    "Safe Mode opens production databases read-only. Turn it off in the connection settings "
    "to change data.";
inline constexpr std::string_view kSessionDroppedMessage =
    "The connection was closed; connect again to run this.";
inline constexpr std::string_view kNulCharacterMessage =
    "The input contains a NUL character, which SQLite reads as the end of the text; remove it "
    "and run again.";
inline constexpr std::string_view kExecuteReturnedResults =
    "Execute returned results - did you mean to call query?";
inline constexpr std::string_view kOpenTransactionMessage =
    "The transaction was still open at the end of the run, so it was rolled back: an open "
    "transaction would keep the database locked for its application.";
inline constexpr std::string_view kOpenTransactionHint =
    "Run BEGIN \u2026 COMMIT together in one run.";

// The error that ended a run, as the user reads it. Its position is the 1-based character
// position of the error in the whole console input (like the other SQL engines), or none.
using SqlError = ConsoleError;

// A failure of one statement before it becomes an SqlError.
struct RunFailure {
  enum class Source {
    Prepare,  // sqlite3_prepare_v3 failed; `offset` is SQLite's error offset or -1
    Execute,  // stepping or resetting failed, or the run was cancelled
    Engine,   // the engine's own refusal; `message` is its fixed text
  };
  Source source = Source::Execute;
  int code = 0;  // SQLite's extended result code (Prepare and Execute)
  std::string message;
  int offset = -1;
};

// Runs `input` on the console connection, writing each kept result into `answer`, whose
// budget of `result_bytes` bounds the names and cells written; a run that needs more stops
// with an error at that statement. Answers the error that ended the run.
std::optional<SqlError> sqlite_run_statements(Connection& connection, std::string_view input,
                                              bool read_only, std::size_t result_bytes,
                                              ConsoleAnswerWriter& answer);

// The SqlError of a failure. `position` here is the 1-based byte position within the text
// that was handed to SQLite for the failing statement; the runner turns it into a position
// in the whole input.
SqlError sqlite_sql_error(const RunFailure& failure, bool read_only);
// The name the console shows for SQLite's primary result code of `code`.
std::string_view sqlite_code_name(int code);
// Turns a 1-based byte position within the statement text that begins `statement_offset`
// bytes into `input` into the 1-based character position within `input`.
std::uint32_t sqlite_console_position(std::string_view input, std::size_t statement_offset,
                                      std::uint32_t statement_position);

// The text of one result value: null for NULL, decimal integers, the shortest plain
// decimal for reals, text with ill-formed UTF-8 replaced, and a hex preview for blobs.
std::optional<std::string> sqlite_cell_text(sqlite3_value* value);
// The same for a real, exposed for tests: never an exponent, "inf" and "-inf".
std::string sqlite_real_text(double value);

// The work of one console request, handed over while the session's queue is held.
struct ConsoleJob {
  std::filesystem::path path;
  std::string input;
  bool read_only = false;
  SqliteLimits limits;
  std::shared_ptr<ConsoleConnectionSlot> connection;
  std::shared_ptr<ConsoleInterruptSlot> interrupt;
};

// Opens the console connection on first use, runs the input and rolls back a transaction
// left open. Fails only when the connection cannot be opened or Safe Mode installed.
Result<ConsoleAnswer> sqlite_console_run(const ConsoleJob& job);

}  // namespace tavolk::sqlite
