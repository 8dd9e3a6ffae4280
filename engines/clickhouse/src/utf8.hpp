// Strict UTF-8 for texts that come from the server: overlong forms, surrogates and code
// points past U+10FFFF are invalid, and each invalid sequence (its longest valid-looking
// start, or one byte) is read as one U+FFFD, the way the Unicode standard recommends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavolk::clickhouse {

inline constexpr char32_t kReplacement = 0xfffd;

// Decodes the code point at text[i] and advances i; U+FFFD for an invalid sequence.
// `valid` tells a real U+FFFD apart from a replaced sequence. REQUIRES: i < text.size().
char32_t decode_utf8(std::string_view text, std::size_t& i, bool& valid);
// The first `limit` code points of `text` after replacement (all of it when shorter).
std::string first_code_points(std::string_view text, std::size_t limit);

}  // namespace tavolk::clickhouse
