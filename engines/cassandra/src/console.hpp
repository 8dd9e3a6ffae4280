// The console's statement check: its own small lexer and the rules that let exactly one
// SELECT through, calling only the listed built-in functions.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/error.hpp"

namespace tavolk::cassandra {

inline constexpr std::size_t kMaxConsoleInput = 64 * 1024;
inline constexpr std::uint64_t kConsoleRowLimit = 1000;
inline constexpr std::string_view kReadOnlyText =
    "Cassandra is read-only: use one SELECT statement with built-in functions. Batches, writes, "
    "USE and user-defined functions are unavailable.";

struct CqlToken {
  std::string text;  // a lower-cased word, a quoted literal with its quotes, or one character
  bool quoted = false;
  bool operator==(const CqlToken&) const = default;
};

// The tokens of `input`; nullopt for an unterminated literal or block comment.
std::optional<std::vector<CqlToken>> cassandra_tokenize(std::string_view input);
// The statement to send (the input trimmed), or InvalidInput with the read-only text.
Result<std::string> cassandra_console_statement(std::string_view input);

}  // namespace tavolk::cassandra
