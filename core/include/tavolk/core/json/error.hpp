// The fault a JSON reader or writer reports. Messages follow one vocabulary everywhere
// ("missing field `x`", "invalid type: null, expected a string", "trailing characters", ...)
// because the profile files and the command arguments are read by the same readers and the
// user sees their texts unchanged.
#pragma once

#include <cstddef>
#include <string>

namespace tavolk::json {

struct Error {
  std::string message;
  // Where reading stopped: the line from 1 and the number of that line's bytes consumed.
  // Line 0 means no position is known (a value that was not read from text).
  std::size_t line = 0;
  std::size_t column = 0;
  // The document was refused for the memory its tree would take, not for its text.
  bool too_large = false;

  // The message, followed by " at line L column C" when a position is known.
  std::string to_string() const;
  bool operator==(const Error&) const = default;
};

}  // namespace tavolk::json
