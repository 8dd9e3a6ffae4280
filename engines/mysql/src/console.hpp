// The console's failures (SqlError), the Safe Mode word scan and the limits of a console
// run. The runner itself is MysqlSession::run_console_answer (console.cpp), which writes the
// answer straight from the rows as they arrive.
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

inline constexpr std::string_view kConsoleSetup =
    "SET SESSION lock_wait_timeout = 5, innodb_lock_wait_timeout = 5";
inline constexpr std::string_view kSafeModeBegin = "START TRANSACTION READ ONLY";
inline constexpr std::string_view kConsoleEnd = "ROLLBACK";
inline constexpr std::string_view kNothingToRun = "nothing to run";
inline constexpr std::string_view kSafeModeMessage =
    "Safe Mode accepts one SELECT, WITH, SHOW, DESCRIBE or EXPLAIN statement, without writes, "
    "file output, locking functions or executable comments.";
inline constexpr std::string_view kConsoleConnectTimeout = "Console connection timed out";
inline constexpr std::string_view kConsoleRunTimeout = "Query timed out after two minutes.";
inline constexpr std::string_view kCancelConnectTimeout = "Cancel connection timed out";

// The failure of a run, as the answer's "error" shows it: a message and a code, nothing
// more.
using SqlError = ConsoleError;

// True when Safe Mode admits the (trimmed) text.
bool mysql_safe_mode_check(std::string_view text);

// A server error as its message and "1064 (42000)"; any other error as the client's text.
SqlError mysql_sql_error(const ClientError& error);
SqlError mysql_message_sql_error(std::string message);

}  // namespace tavolk::mysql
