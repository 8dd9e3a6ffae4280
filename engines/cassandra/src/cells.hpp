// Cell formatting: every CQL value as the text the result tables show. A top-level ascii or
// text cell is its text as is; every other value is written as a CQL literal
// ('it''s', 0x00ff, blobAsDecimal(0x...), '2024-03-01', [1,2], {1:'x'}, ...), nested values
// by the same rules.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocol.hpp"

namespace tavolk::cassandra {

// Whether a cell of `type` is its bytes as they are (a top-level ascii or text cell).
bool cassandra_cell_is_text(const CqlType& type);
// The text of one non-null cell of `type`; fails with the decoder's message when the bytes
// are not a value of that type.
Decoded<std::string> cassandra_cell_text(const CqlType& type, std::span<const std::uint8_t> bytes);
// Appends that text to `out`; on failure `out` holds part of it.
Decoded<void> cassandra_append_cell_text(std::string& out, const CqlType& type,
                                         std::span<const std::uint8_t> bytes);
// The CQL-literal form of a value of `type`.
Decoded<std::string> cql_value_literal(const CqlType& type, std::span<const std::uint8_t> bytes);

// Pieces of the literal rules, also used by tests.
std::string format_double(double value);
std::string format_float(float value);
// Days since 1970-01-01 as 'YYYY-MM-DD' (without quotes), or nullopt out of range.
std::optional<std::string> format_date_days(std::int64_t days);
// Milliseconds since the epoch as "YYYY-MM-DD HH:MM:SS.mmm+0000", or nullopt out of range.
std::optional<std::string> format_timestamp_ms(std::int64_t ms);

}  // namespace tavolk::cassandra
