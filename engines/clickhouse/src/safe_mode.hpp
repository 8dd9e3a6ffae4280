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
// The names of the server's table functions, as the session read them once from
// system.table_functions; nullopt when they could not be read.
using TableFunctionNames = std::optional<std::vector<std::string>>;

// A name a statement uses, compared with the server's in ASCII upper case, and as a refusal
// shows it (shown_name).
struct NameUse {
  std::string upper;
  std::string shown;
};

// What the checker makes of an input it lets through: the text to send, and what the
// catalogue must still be asked about before it is sent.
struct CheckedInput {
  std::string statement;
  // Every word of the statement after the first (bare or quoted, qualified or not), each
  // upper-case name once, in the order of first use.
  std::vector<NameUse> names;
  // Whether a word after the first stands alone: no period before or after it and no "("
  // after it. The server may read such a word, a keyword such as FROM too, as a table of
  // the session's database wherever a table can stand.
  bool lone_words = false;
};

// The statement as sent: SELECT and WITH inside "SELECT * FROM (\n" ... "\n) LIMIT 1001",
// the other read statements as they are; at most 256 KiB either way. InvalidInput with the
// reason otherwise. A call of any of `table_functions` that is not a local read-only one is
// refused wherever it stands; when they are nullopt, so is every call of a name other than
// those local ones and the words of the grammar that "(" may follow. Every call of a
// dictionary function or of an ordinary function that reaches outside is refused too. What
// the names reach is the catalogue's to say (catalogue.hpp), looked up for each run.
Result<CheckedInput> check_console_input(std::string_view input,
                                         const TableFunctionNames& table_functions);

// What reading a stored text (a view's, a SQL function's or a table's CREATE text) reaches:
// nullopt when it calls what the console refuses to call or cannot be read, else the names
// it uses, each once, in ASCII upper case.
std::optional<std::vector<std::string>> definition_names(std::string_view definition,
                                                         const TableFunctionNames& table_functions);

// `text` with ASCII letters in upper case, as every name is compared.
std::string upper_ascii(std::string_view text);

// A name as a refusal shows it: as written, or its first 64 bytes (whole characters) and an
// ellipsis for a longer one, which a quoted name can make as long as the input.
std::string shown_name(const std::string& name);

}  // namespace tavolk::clickhouse
