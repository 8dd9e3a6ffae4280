// Strict UTF-8 checks for texts that come out of SQLite or go into it: SQLite hands over
// whatever bytes a file or a statement holds, and the JSON answers must be valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tavolk::sqlite {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points
// beyond U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `text` with each ill-formed sequence replaced by U+FFFD; well-formed text is unchanged.
std::string valid_utf8(std::string_view text);

}  // namespace tavolk::sqlite
