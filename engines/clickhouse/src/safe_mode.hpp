// The console's read-only checker: decides from our own tokens whether an input is one
// read statement the console may send, and builds the text that is sent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/error.hpp"

namespace tavolk::clickhouse {

// Console input longer than this (in UTF-8 bytes) is refused before it is read.
inline constexpr std::size_t kMaxConsoleInputBytes = 256 * 1024;

inline constexpr const char* kTooLong = "Query exceeds 256 KiB";
// What the server is sent is held to the same 256 KiB (ClickHouse's max_query_size): the
// wrap of a SELECT or WITH adds this many bytes, and an input they take past the limit is
// refused with this text, the number of bytes over and " bytes" (" byte" for one).
inline constexpr std::size_t kWrapBytes = 29;
inline constexpr const char* kTooLongWrapped =
    "Query exceeds 256 KiB with the 29 bytes the console adds to limit its rows; shorten it by ";
inline constexpr const char* kEnterReadQuery = "Enter a read query";
inline constexpr const char* kOneStatement = "Run one ClickHouse statement at a time";
inline constexpr const char* kReadOnly =
    "The ClickHouse console currently supports read queries only";
inline constexpr const char* kDeniedSuffix = " is unavailable in the bounded read-only console";
inline constexpr const char* kExternalSource =
    "External sources and executable table functions are unavailable in the read-only "
    "console";
// A call of a table function of the server that is not one of the local read-only ones:
// the name as written, then this.
inline constexpr const char* kNotLocalSuffix =
    " is not on the read-only console's list of table functions: it allows generateRandom, "
    "generateSeries, generate_series, numbers, numbers_mt, values, view, zeros and zeros_mt";
// Without the server's list any called name could be a table function: the name as
// written, then this.
inline constexpr const char* kUnknownCatalogueSuffix =
    " could be a table function: the server's list of them could not be read, and the "
    "read-only console then allows calls of generateRandom, generateSeries, generate_series, "
    "numbers, numbers_mt, values, view, zeros and zeros_mt only";
// Brackets that do not pair up, then where: a closing one that closes nothing could end
// the console's own wrap and put the rest of the text outside it.
inline constexpr const char* kUnbalanced = "Brackets do not pair up: ";

// A name of a table, database or user-defined function that reaches outside the server
// (through its engine, its columns' expressions, a program it runs, or as a view of one):
// the name as written, then this.
inline constexpr const char* kOutsideSuffix =
    " reaches outside the server (another server, a file, a program, a queue) through its "
    "engine, its expressions or what it reads: the read-only console does not read or call it";
// A call of a dictionary function: loading a dictionary runs its source, which can be a
// program or a request to another server.
inline constexpr const char* kDictionary =
    "Dictionary functions are unavailable in the read-only console: reading a dictionary can "
    "run its source, a program or a request to another server";
// A call of an ordinary function that connects to another server or loads a library: the
// name as written, then this.
inline constexpr const char* kOutsideFunctionSuffix =
    " reaches outside the server (it connects to another server or loads a library): the "
    "read-only console does not call it";
// Without the list of tables that reach outside, any name could be one.
inline constexpr const char* kNoOutsideList =
    "The read-only console runs nothing on this server: it could not read which of its "
    "tables and databases reach outside it (system.tables and system.databases)";

// The names of the server's table functions, as the session read them once from
// system.table_functions; nullopt when they could not be read.
using TableFunctionNames = std::optional<std::vector<std::string>>;

// The names of the databases and tables whose reading reaches outside the server, as
// `outside_names` found them; nullopt when they could not be read.
using OutsideNames = std::optional<std::vector<std::string>>;

// A database whose engine is not a local one (engine "Database"), a table whose engine is
// not one of the local storage engines or whose columns have expressions, with its CREATE
// text, or a user-defined function
// (engine its origin, "SQLUserDefined" or another) with its CREATE text: a row of the
// probe's catalogue read.
struct OutsideCandidate {
  std::string name;
  std::string engine;
  std::string definition;
};

// The probe reads the candidates a page at a time: the server's result limits (1001 rows,
// 4 MiB) hold for every statement, and a catalogue can be larger than that. A page starts
// after the last row of the one before it, by these columns of that row.
struct CataloguePosition {
  std::string section;
  std::string database_hex;
  std::string name_hex;
};

// What system.functions tells of user-defined functions, by its columns (kFunctionColumnsSql):
// their origin (SQLUserDefined, ExecutableUserDefined …) and SQL text, the text alone (older
// servers, whose only user-defined functions with a text are SQL ones), or nothing (18.16).
enum class UserFunctions { None, ByText, ByOrigin };

// The columns of system.functions that say which functions are user-defined.
extern const char* const kFunctionColumnsSql;

// The statement that reads at most `rows` candidates in their order, after `after` (from
// the first when nullopt), as the columns section, database_hex, name_hex, kind (the engine) and
// definition. Nothing when a part of `after` is not what the server writes there (a
// section letter and hexadecimal digits).
std::optional<std::string> outside_candidates_sql(const std::optional<CataloguePosition>& after,
                                                  std::size_t rows,
                                                  UserFunctions functions = UserFunctions::None);

// The names of the candidates that reach outside: every one that is not a view, a SQL
// user-defined function or a table of a local engine (a candidate for its columns'
// expressions), and each of those whose CREATE text calls a table function the console refuses, a
// dictionary function, or names one of the others (until no more are found). A view the lexer
// cannot read is taken to reach outside.
std::vector<std::string> outside_names(const std::vector<OutsideCandidate>& candidates,
                                       const TableFunctionNames& table_functions);

// The statement as sent: SELECT and WITH inside "SELECT * FROM (\n" ... "\n) LIMIT 1001",
// the other read statements as they are; at most 256 KiB either way. InvalidInput with the
// reason otherwise. A call of any of `table_functions` that is not a local read-only one is
// refused wherever it stands; when they are nullopt, so is every call of a name other than
// those local ones and the words of the grammar that "(" may follow. A name, quoted or not,
// equal to one of `outside` (in ASCII upper case) is refused wherever it stands, and so is
// every call of a dictionary function; when `outside` is nullopt every input is refused.
Result<std::string> check_console_input(std::string_view input,
                                        const TableFunctionNames& table_functions,
                                        const OutsideNames& outside);

}  // namespace tavolk::clickhouse
