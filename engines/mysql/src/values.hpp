// MysqlValue and the cell readers: the only way the engine reads a result cell. Views and
// the console call nothing else to turn a cell into text or a number.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tavolk::mysql {

struct DateTimeValue {
  std::uint16_t year = 0;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t microseconds = 0;
};

struct TimeValue {
  bool negative = false;
  std::uint32_t days = 0;
  std::uint8_t hours = 0, minutes = 0, seconds = 0;
  std::uint32_t microseconds = 0;
};

// One cell as the client delivers it: text-protocol cells are bytes or null; the binary
// protocol (Safe Mode's prepared statement) also gives numbers, dates and times.
using MysqlValue = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, float,
                                double, DateTimeValue, TimeValue>;
using Row = std::vector<MysqlValue>;
// Server status or variables by exact name.
using StatusMap = std::unordered_map<std::string, std::string>;

// The decimal reading shared by the number readers: white space trimmed, an optional sign,
// digits with an optional point and exponent, or inf / infinity / nan in any case.
std::optional<double> number_from_text(std::string_view text);
// Truncation toward zero that saturates at the int64 range; NaN gives 0.
std::int64_t saturating_int(double value);

// Text of a cell; absent only for NULL. Numbers are written as the shortest decimal that
// reads back the same, in positional notation ("0.00000015", "-0", "inf", "NaN").
std::optional<std::string> mysql_cell_text(const MysqlValue& value);
// Appends the same text for a cell that is not NULL, bytes as they are: for a caller whose
// writer checks UTF-8 as it copies.
void append_cell_text(std::string& out, const MysqlValue& value);
// A cell of `row` as a number; absent beyond the row, for NULL and for what does not parse.
std::optional<std::int64_t> mysql_cell_int(const Row& row, std::size_t column);
// A connection or thread id: the cell as a positive integer, 0 when it is none.
std::uint64_t mysql_cell_id(const Row& row, std::size_t column);
std::optional<double> mysql_cell_float(const Row& row, std::size_t column);
// A named status or variable value as an integer.
std::optional<std::int64_t> mysql_status_number(const StatusMap& map, std::string_view name);

// Convenience for the views: the cell's text, absent beyond the row.
std::optional<std::string> cell_text_at(const Row& row, std::size_t column);

}  // namespace tavolk::mysql
