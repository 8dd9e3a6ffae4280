// The reader of the server's JSON answers. Unlike core's parser it keeps the source text
// of every number, so Decimal, 128-bit and 256-bit values reach the result table digit for
// digit instead of passing through a double; a string holding bytes that are not UTF-8
// (ClickHouse sends String columns as they are stored) has them replaced by U+FFFD.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "tavolk/core/json/value.hpp"

namespace tavolk::clickhouse {

// Nesting deeper than this is refused: a result's cells nest arrays, tuples and maps, and
// a few dozen levels are more than any real column type holds.
inline constexpr int kJsonDepth = 128;

// One whole JSON value, only JSON white space around it; nothing when the text is not that.
// When the value is an object, its "data" array keeps at most `kept_rows` rows: the rest
// are read and checked one at a time, then dropped (one whose shape differs from the first
// row's is kept, so that a shape check of the kept rows still sees it). `too_deep`, when
// given, tells whether the text was refused where it nests deeper than kJsonDepth (all of it
// before that being JSON).
std::optional<json::Value> parse_json_keeping_numbers(
    std::string_view text, std::size_t kept_rows = std::numeric_limits<std::size_t>::max(),
    bool* too_deep = nullptr);

// The pieces of the reader that the console's walk shares (console_answer.cpp):
// A string's source between its quotes; `plain` when it is what core's writer writes between
// quotes for its text (no escapes, well-formed UTF-8), so that it can be copied through.
struct StringSource {
  std::string_view source;
  bool escaped = false;
  bool plain = true;
};
// The string at text[pos], into `found`; pos moves past the closing quote. One pass, 16 bytes
// at a time over the plain runs (json::plain_run_length). False (pos and `found` then
// anything) where JSON refuses it: no opening or closing quote, a byte below 0x20, an unknown
// escape, \u without four digits.
bool string_source(std::string_view text, std::size_t& pos, StringSource& found);
// Appends the text of a string source that string_source accepted, escapes decoded: a high
// surrogate takes the low one after it, and alone, as a lone low one, becomes U+FFFD. Bytes
// that are not UTF-8 are left as they are.
void append_unescaped(std::string& out, std::string_view source);
// The number at text[pos] by JSON's grammar, its text as it stands; pos moves past it.
// Nothing (pos then anywhere) where the grammar refuses it.
std::optional<std::string_view> number_source(std::string_view text, std::size_t& pos);

}  // namespace tavolk::clickhouse
