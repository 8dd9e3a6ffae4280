// Unicode text rules shared by validation and paths: what counts as blank, how long a
// text is in characters, what is well-formed UTF-8. Texts are UTF-8; invalid bytes count as
// one character each.
#pragma once

#include <cstddef>
#include <cstdint>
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
// The number of bytes `cp` takes in UTF-8. REQUIRES: cp <= 0x10FFFF.
constexpr std::size_t utf8_length(char32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}
// Writes `cp` encoded as UTF-8 at `out` (utf8_length(cp) bytes); returns the end of what it
// wrote. REQUIRES: cp <= 0x10FFFF.
inline char* encode_utf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xc0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xe0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *out++ = static_cast<char>(0xf0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}
// Appends `cp` encoded as UTF-8. REQUIRES: cp <= 0x10FFFF.
void append_utf8(std::string& out, char32_t cp);

// A size as a message names it: "64 MiB", "32 KiB", or "15999 bytes" when it is not a whole
// number of either.
std::string size_text(std::uint64_t bytes);
// True when all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// `text` with each ill-formed sequence replaced by one U+FFFD; well-formed text is unchanged.
std::string to_valid_utf8(std::string_view text);
// Appends `text` between two `quote`s, each `quote` inside doubled: how SQL and CQL write a
// literal ('…') or a quoted identifier ("…"), so that whatever the text holds stays one token.
void append_quoted(std::string& out, std::string_view text, char quote);
// `name` as an SQL identifier in double quotes, each double quote doubled, so that whatever
// text a catalogue holds stays one name.
std::string double_quoted_identifier(std::string_view name);

// The shortest decimal digits that read back as `value` at its own width, laid out without an
// exponent: 3, 0.1, -0, and 1e23 as a 1 and 23 zeros (not the 23 digits of the double nearest
// to it, which a plain fixed layout picks). "NaN", "inf" and "-inf" for the values that have
// no digits.
std::string plain_decimal(double value);
std::string plain_decimal(float value);

}  // namespace tavolk
