// Unicode text rules shared by validation and paths: what counts as blank, how long a
// text is in characters. Texts are UTF-8; invalid bytes count as one character each.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavolk {

// True for the characters of the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);
// Empty after trimming Unicode white space.
bool is_blank(std::string_view text);
// The number of Unicode characters (code points) in `text`.
std::size_t character_count(std::string_view text);
// Decodes the code point at `text[i]` and advances `i`; an invalid byte yields U+FFFD and
// advances by one.
char32_t next_code_point(std::string_view text, std::size_t& i);

}  // namespace tavolk
