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
// What the client may read for one reply header or one row: the same budget. A row's cells
// arrive with their lengths where the answer puts quotes and commas, so a row that fits the
// answer may be this much longer on the wire.
inline constexpr std::size_t kConsoleRowSlack = 64u << 10;

// The console sends text in utf8mb4 and its Safe Mode scan reads it so; the server must read
// it the same way whatever init_connect or its default character set say. The character set
// the server then uses is read back before any input is sent.
inline constexpr std::string_view kConsoleSetup =
    "SET NAMES utf8mb4; SET SESSION lock_wait_timeout = 5, innodb_lock_wait_timeout = 5; "
    "SELECT @@character_set_client, @@character_set_connection, @@character_set_results";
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

// True when Safe Mode admits the (trimmed) text.
bool mysql_safe_mode_check(std::string_view text);

// What Safe Mode cannot look inside, as the server's catalogue lists it: the stored and
// loadable functions (the server holds their bodies to nothing: a function marked
// DETERMINISTIC READS SQL DATA may still SET GLOBAL, KILL or write a file, which the read-only
// transaction does not stop), and the views whose definition names one of them or another
// such view, or cannot be read. The server's own (the sys schema's, defined by its own
// account) only read and are left out.
struct CatalogueObject {
  std::string schema;  // empty for a loadable function, which every database sees
  std::string name;
  std::optional<std::string> definition;  // a view's; nullopt or empty when unreadable
};
// Why Safe Mode does not run what reaches a name.
enum class UnseenKind {
  Function,        // a function, or a view that calls one
  UnreadableView,  // a view whose definition the account cannot read
  Remote,          // a table whose engine connects out, or a view or list that opens one
};
struct UnseenName {
  std::string schema;
  std::string name;  // empty: any name in the schema
  UnseenKind kind = UnseenKind::Function;
};
struct UnseenNames {
  std::vector<UnseenName> names;
};
// Views are judged whatever else the catalogue holds: one whose definition the account
// cannot read, or that calls a function by its schema's name (listed or not: a definer's
// view calls it with the definer's rights), is unseen. `remote_tables` are the tables on
// an engine outside kLocalEngines; when there is one, information_schema and sys are unseen
// as a whole.
UnseenNames mysql_unseen_names(const std::vector<CatalogueObject>& functions,
                               const std::vector<CatalogueObject>& views,
                               const std::vector<CatalogueObject>& remote_tables = {});
// The refusal when the text names one of `names` in any reading of its quotes: a name the
// server may take for it (compared whole, case-blind, any character beyond ASCII standing
// for any other), with its schema named too or the connection's `database` (a name in
// another schema is reached only through its schema's name).
std::optional<std::string> mysql_unseen_name_refusal(std::string_view text,
                                                     const UnseenNames& names,
                                                     std::string_view database);
// The statements that read the catalogue for mysql_unseen_names: the stored functions and
// the views every account may list, then the loadable functions (mysql.func, which only some
// accounts may read; the others cannot create one either).
// A package (sql_mode=ORACLE) counts as a function: db.pkg.f() and pkg.f() call its
// functions, and the package's name is what the text holds.
inline constexpr std::string_view kStoredFunctionsQuery =
    "SELECT ROUTINE_SCHEMA, ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_TYPE IN "
    "('FUNCTION', 'PACKAGE', 'PACKAGE BODY') AND NOT (ROUTINE_SCHEMA = 'sys' AND DEFINER IN "
    "('mariadb.sys@localhost', 'mysql.sys@localhost'))";
inline constexpr std::string_view kViewsQuery =
    "SELECT TABLE_SCHEMA, TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS WHERE NOT "
    "(TABLE_SCHEMA = 'sys' AND DEFINER IN ('mariadb.sys@localhost', 'mysql.sys@localhost'))";
inline constexpr std::string_view kLoadableFunctionsQuery = "SELECT name FROM mysql.func";
// The engines known to keep their data in the server: the server's own (InnoDB, MyISAM,
// Aria, MEMORY, CSV files, SEQUENCE, a MERGE of MyISAM tables, performance_schema's
// instruments). Any other engine (FEDERATED, CONNECT, SPIDER, S3, ...) may connect to another
// server when a table is opened, which no transaction stops, and is refused. ENGINE is read
// from the table's definition file; the table itself is not opened.
inline constexpr std::string_view kRemoteTablesQuery =
    "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE TABLE_TYPE <> 'VIEW' "
    "AND (ENGINE IS NULL OR ENGINE NOT IN ('InnoDB', 'MyISAM', 'Aria', 'MEMORY', 'CSV', "
    "'SEQUENCE', 'MRG_MyISAM', 'PERFORMANCE_SCHEMA'))";

// The refusal when the server reads the console's text in another character set than
// utf8mb4: the character set variables as read back (client, connection, results); nothing
// when all three are utf8mb4.
std::optional<std::string> mysql_character_set_refusal(const Row& variables);

// A server error as its message and "1064 (42000)"; any other error as the client's text.
SqlError mysql_sql_error(const ClientError& error);
SqlError mysql_message_sql_error(std::string message);

}  // namespace tavolk::mysql
