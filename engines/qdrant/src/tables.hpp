// Qdrant result tables: the one grid shape of the views and the console, {columns,
// row_count, rows, truncated}, with cells that are a JSON value's text (strings as they are,
// null as null, anything else as compact JSON in the form it was read). Pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tavolk/core/json/value.hpp"

namespace tavolk::qdrant {

using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

// A grid shows at most this many points; the rest sets "truncated".
inline constexpr std::size_t kMaxTableRows = 1000;

Cell qdrant_cell_text(const json::Value& value);
// The cell of `object`'s member `key`; a missing member (or no object) gives null.
Cell qdrant_member_cell(const json::Value& object, std::string_view key);

json::Value json_rows_value(std::vector<Row> rows);
json::Value json_strings_value(const std::vector<std::string>& texts);

json::Value qdrant_rows_table(const std::vector<std::string>& columns, std::vector<Row> rows,
                              bool truncated);
// A scroll, query or retrieve result as a grid, "next_page_offset" appended.
json::Value qdrant_points_table(const json::Value& result, bool with_score);

}  // namespace tavolk::qdrant
