// The console's failures (SqlError) and the limits of a console run; Safe Mode's judgement
// is safe_mode.hpp's. The runner itself is MysqlSession::run_console_answer (console.cpp), which
// writes the answer straight from the rows as they arrive.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "safe_mode.hpp"
#include "tavolk/core/engine.hpp"

namespace tavolk::mysql {

// A run keeps what the interface can show: 50 results of 1000 rows each.
inline constexpr std::size_t kConsoleStatementLimit = 50;
inline constexpr std::size_t kConsoleRowLimit = 1000;
// Cells are never shortened, so a few wide rows could take all memory: the names and cells
// a run keeps are charged, as the bytes they take in the answer, against this budget, row by
// row as they arrive. Past it the run stops with kConsoleBudgetMessage, the result being read
// is dropped and the statement is killed.
inline constexpr std::size_t kConsoleResultBytes = 8u << 20;
inline constexpr std::string_view kConsoleBudgetMessage =
    "MySQL console result exceeds 8 MiB; select fewer or smaller values";
// What the client may read for one reply header or one row: the same budget. A row's cells
// arrive with their lengths where the answer puts quotes and commas, so a row that fits the
// answer may be this much longer on the wire.
inline constexpr std::size_t kConsoleRowSlack = 64u << 10;

// The console sends text in utf8mb4 and its Safe Mode scan reads it so; the server must read
// it the same way whatever init_connect or its default character set say. The character set
// the server then uses is read back before any input is sent, and so is the default database
// (init_connect may have changed it), which Safe Mode looks unqualified names up in.
inline constexpr std::string_view kConsoleSetup =
    "SET NAMES utf8mb4; SET SESSION lock_wait_timeout = 5, innodb_lock_wait_timeout = 5; "
    "SELECT @@character_set_client, @@character_set_connection, @@character_set_results, "
    "DATABASE()";
inline constexpr std::string_view kSafeModeBegin = "START TRANSACTION READ ONLY";
inline constexpr std::string_view kConsoleEnd = "ROLLBACK";
inline constexpr std::string_view kNothingToRun = "nothing to run";
inline constexpr std::string_view kSafeModeMessage =
    "Safe Mode accepts one SELECT, WITH, SHOW, DESCRIBE or EXPLAIN statement, without writes, "
    "file output, locking functions or executable comments.";
inline constexpr std::string_view kConsoleConnectTimeout = "Console connection timed out";
inline constexpr std::string_view kConsoleRunTimeout = "Query timed out after two minutes.";
inline constexpr std::string_view kCancelConnectTimeout = "Cancel connection timed out";
inline constexpr std::string_view kCancelledUnsent =
    "The run was cancelled before its input reached the server. The console reconnects on the "
    "next run.";

// The failure of a run, as the answer's "error" shows it: a message and a code, nothing
// more.
using SqlError = ConsoleError;

// The refusal when the server reads the console's text in another character set than
// utf8mb4: the character set variables as read back (client, connection, results); nothing
// when all three are utf8mb4.
std::optional<std::string> mysql_character_set_refusal(const Row& variables);

// A server error as its message and "1064 (42000)"; any other error as the client's text.
SqlError mysql_sql_error(const ClientError& error);
SqlError mysql_message_sql_error(std::string message);

}  // namespace tavolk::mysql
