// Unicode text rules shared by validation and paths: what counts as blank, how long a
// text is in characters, what is well-formed UTF-8. Texts are UTF-8; invalid bytes count as
// one character each.
#pragma once

#include <cstddef>
#include <string>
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

// One sequence of strict UTF-8 (the Unicode standard's table of well-formed byte sequences:
// no overlong forms, no surrogates, nothing above U+10FFFF). An ill-formed sequence spans its
// maximal valid-looking start, at least one byte.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
// The sequence that starts at `text[i]`. REQUIRES: i < text.size().
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t i);
// Appends `cp` encoded as UTF-8. REQUIRES: cp <= 0x10FFFF.
void append_utf8(std::string& out, char32_t cp);
// True when all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// `text` with each ill-formed sequence replaced by one U+FFFD; well-formed text is unchanged.
std::string to_valid_utf8(std::string_view text);

}  // namespace tavolk
