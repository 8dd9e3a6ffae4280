// Readers of JSONCompact documents: the result table the interface shows, the metric map
// of [name, value] rows, and the small JSON builders of reports.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavolk/core/engine.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::clickhouse {

// A result table keeps at most this many rows; one more sets `truncated`.
inline constexpr std::size_t kMaxResultRows = 1000;

// {"columns", "row_count", "truncated", "rows"}: cells are null, the string itself, or the
// compact JSON text of any other value (numbers keep their source text).
json::Value read_json_compact(const json::Value& document);
// The console's statement keeps the table's members in their order: "columns",
// "row_count", "truncated", "rows".
inline constexpr ConsoleStatementForm kConsoleStatementForm{
    ConsoleCountPlace::CountTruncatedBeforeRows, {}, {}};
// The same table written into `answer` as its statement, for the console; false when a
// name or cell does not fit the answer's budget (the statement is then dropped).
bool write_json_compact(const json::Value& document, ConsoleAnswerWriter& answer);

// Name to value of the rows [name text, number or numeric text]; other rows are skipped,
// and of rows with the same name the last counts.
std::map<std::string, double> metric_map(const json::Value& document);

// A number cell: a JSON number, or a text that reads as a floating-point number.
std::optional<double> number_cell(const json::Value& cell);

json::Value json_rows_value(const std::vector<std::vector<std::optional<std::string>>>& rows);
json::Value json_strings_value(const std::vector<std::string>& texts);

}  // namespace tavolk::clickhouse
