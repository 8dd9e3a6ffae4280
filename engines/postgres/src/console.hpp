// The console's failures (SqlError) and the limits of a console run. The runner itself is
// PostgresSession::run_console_answer (console.cpp), which writes the answer straight from
// the rows as they arrive.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "tavolk/core/engine.hpp"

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

// The failure of a run, as the answer's "error" shows it.
using SqlError = ConsoleError;

// The SqlError of a libpq failure: the server's fields when it sent a report, else the
// client's text alone.
SqlError postgres_sql_error(const ClientError& error);

// The count of a command tag: its last word as a decimal number, else 0 ("SELECT 5" -> 5,
// "INSERT 0 3" -> 3, "CREATE TABLE" -> 0).
std::uint64_t command_tag_count(std::string_view tag);

}  // namespace tavolk::postgres
