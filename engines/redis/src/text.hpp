// Text and number rules of the Redis engine: strict integer reading, saturating sums, the
// text of a time limit, Unicode case mapping.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavolk/core/text.hpp"

namespace tavolk::redis {

// One optional "+" or "-", then one or more decimal digits, nothing else, within int64.
std::optional<std::int64_t> parse_int(std::string_view text);
// Decimal digits with at most one leading "+", within uint64.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// Decimal digits with an optional sign, fraction and exponent, or inf / infinity / nan in
// any letter case; no white space.
std::optional<double> parse_float(std::string_view text);
// Toward zero, saturating at the int64 bounds; NaN gives 0.
std::int64_t saturate_to_int(double value);
// a + b, saturating at the int64 bounds instead of wrapping (hostile servers send any value).
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
// A time limit as the user reads it: "1 second", "10 seconds", or "250 milliseconds" when it
// is no whole number of seconds.
std::string limit_text(std::chrono::milliseconds limit);
// Full Unicode upper / lower case mapping (root locale) of the text read as UTF-8 with
// replacement.
std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);
// The first `limit` characters (Unicode scalar values) followed by "…" when the text is
// longer, else the text whole.
std::string cut_characters(std::string_view text, std::size_t limit);

}  // namespace tavolk::redis
