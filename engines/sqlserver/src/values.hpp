// The values a SQL Server result row delivers, their cell texts, the engine's result table
// and the exact byte accounting of the JSON that tables become.
//
// Thread safety: pure functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavolk/core/error.hpp"
#include "tavolk/core/insight.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::sqlserver {

struct NullValue {
  bool operator==(const NullValue&) const = default;
};
struct Guid {
  std::uint8_t bytes[16] = {};  // in the order of the usual text form
  bool operator==(const Guid&) const = default;
};
struct Binary {
  std::string bytes;
  bool operator==(const Binary&) const = default;
};
// money and smallmoney: the stored count of ten-thousandths, kept exact.
struct Money {
  std::int64_t ten_thousandths = 0;
  bool operator==(const Money&) const = default;
};
struct Numeric {
  __int128 value = 0;
  std::uint8_t scale = 0;
  bool operator==(const Numeric&) const = default;
};
struct Xml {
  std::string text;
  bool operator==(const Xml&) const = default;
};
// Days count from 0001-01-01 (proleptic Gregorian); nanoseconds from midnight.
struct DateTimeValue {
  std::int64_t days = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const DateTimeValue&) const = default;
};
struct SmallDateTimeValue {
  std::int64_t days = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const SmallDateTimeValue&) const = default;
};
struct TimeValue {
  std::int64_t nanoseconds = 0;
  bool operator==(const TimeValue&) const = default;
};
struct DateValue {
  std::int64_t days = 0;
  bool operator==(const DateValue&) const = default;
};
struct DateTime2Value {
  std::int64_t days = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const DateTime2Value&) const = default;
};
// UTC date and time, and the offset in minutes.
struct DateTimeOffsetValue {
  std::int64_t days = 0;
  std::int64_t nanoseconds = 0;
  std::int16_t offset_minutes = 0;
  bool operator==(const DateTimeOffsetValue&) const = default;
};

using SqlValue =
    std::variant<NullValue, std::uint8_t, std::int16_t, std::int32_t, std::int64_t, float, double,
                 bool, std::string, Guid, Binary, Money, Numeric, Xml, DateTimeValue,
                 SmallDateTimeValue, TimeValue, DateValue, DateTime2Value, DateTimeOffsetValue>;

// The engine's result grid.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::uint64_t row_count = 0;
  bool truncated = false;
  bool operator==(const Table&) const = default;
};

// The text of `value`, the `index`th value of `row`; no text for NULL. Date and time kinds
// fail (Query "SQL Server: Conversion error: ...") when `index` is not a column of `row`.
Result<std::optional<std::string>> sqlserver_cell_text(const std::vector<SqlValue>& row,
                                                       std::size_t index, const SqlValue& value);

// Appends the text of a non-NULL value, as sqlserver_cell_text gives it (nothing for NULL).
void sqlserver_append_cell_text(std::string& out, const SqlValue& value);
// Appends binary bytes as their cell text: "0x" and two lower-case hex digits a byte.
void sqlserver_append_hex(std::string& out, std::string_view bytes);

// Days since 0001-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

// The result-size budget: bytes the JSON of one result may still take.
struct JsonBudget {
  std::uint64_t remaining = 0;
};
// Charge the compact JSON of the list; false ("response byte limit") when a piece does
// not fit (pieces charged before it stay charged).
bool sqlserver_columns_json_size(JsonBudget& budget, const std::vector<std::string>& names);
bool sqlserver_row_json_size(JsonBudget& budget,
                             const std::vector<std::optional<std::string>>& cells);
// The bytes of `text` as a JSON string, quotes included.
std::uint64_t sqlserver_json_text_size(std::string_view text);

json::Value sqlserver_table_json(const Table& table);
json::Value sqlserver_insights_json(const std::vector<Insight>& insights);
std::optional<std::string_view> sqlserver_first_text(const Table& table, std::string_view column);
std::optional<std::int64_t> sqlserver_first_integer(const Table& table, std::string_view column);

}  // namespace tavolk::sqlserver
