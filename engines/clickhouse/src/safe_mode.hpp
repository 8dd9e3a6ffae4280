// The console's read-only checker: decides from our own tokens whether an input is one
// read statement the console may send, and builds the text that is sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tavolk/core/error.hpp"

namespace tavolk::clickhouse {

// Console input longer than this (in UTF-8 bytes) is refused before it is read.
inline constexpr std::size_t kMaxConsoleInputBytes = 256 * 1024;

inline constexpr const char* kTooLong = "Query exceeds 256 KiB";
// What the server is sent is held to the same 256 KiB (ClickHouse's max_query_size): the
// wrap of a SELECT or WITH adds this many bytes, and an input they take past the limit is
// refused with this text, the number of bytes over and " bytes" (" byte" for one).
inline constexpr std::size_t kWrapBytes = 29;
inline constexpr const char* kTooLongWrapped =
    "Query exceeds 256 KiB with the 29 bytes the console adds to limit its rows; shorten it by ";
inline constexpr const char* kEnterReadQuery = "Enter a read query";
inline constexpr const char* kOneStatement = "Run one ClickHouse statement at a time";
inline constexpr const char* kReadOnly =
    "The ClickHouse console currently supports read queries only";
inline constexpr const char* kDeniedSuffix = " is unavailable in the bounded read-only console";
inline constexpr const char* kExternalSource =
    "External sources and executable table functions are unavailable in the read-only "
    "console";

// The statement as sent: SELECT and WITH inside "SELECT * FROM (\n" ... "\n) LIMIT 1001",
// the other read statements as they are; at most 256 KiB either way. InvalidInput with the
// reason otherwise.
Result<std::string> check_console_input(std::string_view input);

}  // namespace tavolk::clickhouse
