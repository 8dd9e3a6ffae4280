// The console's answer (Output, Statement, SqlError), its JSON form, and the limits of a
// console run. The runner itself is PostgresSession::run_console (console.cpp).
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::postgres {

// A run keeps what the interface can show: 50 results of 1000 rows each.
inline constexpr std::size_t kConsoleStatementLimit = 50;
inline constexpr std::size_t kConsoleRowLimit = 1000;
// Text cells are never shortened, so a few wide rows could take all memory: the names and
// cells a run keeps are charged, as the bytes their JSON texts take, against this budget,
// counted row by row as the rows arrive (the cap of the other engines' results).
inline constexpr std::size_t kConsoleResultBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kConsoleBudgetMessage =
    "PostgreSQL console result exceeds 8 MiB; select fewer or smaller values";
// libpq sends the query as a C string: the text after a NUL character would be dropped
// without a word, and the run would report success for work it never did.
inline constexpr std::string_view kNulCharacterMessage =
    "The input contains a NUL character, which cannot be sent to the server; remove it and "
    "run again.";
// After every Safe Mode run: session-level advisory locks survive the rollback.
inline constexpr std::string_view kSafeModeUnlock = "SELECT pg_advisory_unlock_all()";

// Its own application name and longer limits than the main connection's: a console
// statement may run for two minutes, and a lock wait gives up after five seconds.
inline constexpr std::string_view kConsoleSetup =
    "SET application_name = 'Tavolk console'; SET lock_timeout = '5s'; "
    "SET statement_timeout = '2min'";
inline constexpr std::string_view kSafeModeBegin = "BEGIN READ ONLY";
inline constexpr std::string_view kSafeModeEnd = "ROLLBACK";
inline constexpr std::string_view kSeveralStatementsMarker = "multiple commands";
inline constexpr std::string_view kSafeModeMessage =
    "Safe Mode runs one statement at a time. Run the statements one by one.";
inline constexpr std::string_view kNothingToRun = "nothing to run";
inline constexpr std::string_view kQueryCanceledCode = "57014";

struct SqlError {
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<std::uint32_t> position;
};

struct Statement {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::uint64_t row_count = 0;
  bool truncated = false;
};

struct Output {
  std::vector<Statement> statements;
  std::optional<SqlError> error;
  bool read_only = false;
  double duration_ms = 0;
};

// The SqlError of a libpq failure: the server's fields when it sent a report, else the
// client's text alone.
SqlError postgres_sql_error(const ClientError& error);

// The count of a command tag: its last word as a decimal number, else 0 ("SELECT 5" -> 5,
// "INSERT 0 3" -> 3, "CREATE TABLE" -> 0).
std::uint64_t command_tag_count(std::string_view tag);

// {"statements", "error", "read_only", "duration_ms"}, every key always present.
json::Value console_output_json(Output output);

}  // namespace tavolk::postgres
