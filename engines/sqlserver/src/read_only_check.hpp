// The read-only console's check of its input: size, tokens (budget, denied words,
// variables, placeholders, bracket nesting, "::"), one query statement, and the walk of that
// statement (no SELECT INTO, locking or FOR clauses, table functions, hints, three- or
// four-part or temporary names, user-defined functions or types, field access, nor
// expressions deeper than 64). No text reaches the server before this check accepts it.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "tavolk/core/error.hpp"

namespace tavolk::sqlserver {

inline constexpr std::size_t kMaxConsoleBytes = 65536;
inline constexpr std::size_t kMaxConsoleTokens = 2048;
inline constexpr std::size_t kMaxBracketNesting = 16;
inline constexpr std::size_t kParserRecursionLimit = 16;
inline constexpr std::uint64_t kMaxExpressionDepth = 64;

// The input itself when it may run; otherwise InvalidInput with the first refusal's text.
Result<std::string> sqlserver_check_read_only(const std::string& input);

// The five system variables the console may read (names in ASCII upper case).
bool sqlserver_allowed_variable(std::string_view name);
bool sqlserver_allowed_function(std::string_view name);
bool sqlserver_allowed_cast_type(std::string_view rendered_type);

}  // namespace tavolk::sqlserver
