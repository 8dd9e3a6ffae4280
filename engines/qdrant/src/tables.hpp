// Qdrant result tables: the one grid shape of the views and the console, {columns,
// row_count, rows, truncated}, with cells that are a JSON value's text (strings as they are,
// null as null, anything else as compact JSON in the form it was read). Pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/json/value.hpp"

namespace tavolk::qdrant {

using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

// A grid shows at most this many points; the rest sets "truncated".
inline constexpr std::size_t kMaxTableRows = 1000;

Cell qdrant_cell_text(const json::Value& value);
// A value's compact JSON text as a JSON string, as append_quoted(json::write(value)) gives it.
void append_text_of(std::string& out, const json::Value& value);
// The cell of `object`'s member `key`; a missing member (or no object) gives null.
Cell qdrant_member_cell(const json::Value& object, std::string_view key);

json::Value json_rows_value(std::vector<Row> rows);
json::Value json_strings_value(const std::vector<std::string>& texts);

json::Value qdrant_rows_table(const std::vector<std::string>& columns, std::vector<Row> rows,
                              bool truncated);
// A scroll, query or retrieve result as a grid, "next_page_offset" appended.
json::Value qdrant_points_table(const json::Value& result, bool with_score);
// The points table's "next_page_offset" of a result: the compact JSON text of its
// "next_page_offset" member, none when that is absent or null.
std::optional<std::string> qdrant_next_page_offset(const json::Value& result);
// The points table written straight as compact JSON text (see below); answers its row count.
std::uint64_t append_points_table(std::string& out, const json::Value& result, bool with_score,
                                  const std::optional<std::string>& next_page_offset);

// The same grid written straight as compact JSON text, for views whose cells would otherwise
// be held twice (once as texts, once as values) before the answer is written: the head up to
// the opening of "rows", each row's cells, then the tail. A row is `[`, its cells separated
// by commas, `]`; rows are separated by commas.
void append_table_head(std::string& out, std::initializer_list<std::string_view> columns,
                       std::uint64_t row_count);
// The cell of `value` as qdrant_cell_text gives it: null for none or JSON null, a string's
// text, any other value's compact JSON text.
void append_cell(std::string& out, const json::Value* value);
// A value's compact JSON text as a JSON string, as append_quoted(json::write(value)) gives it.
void append_text_of(std::string& out, const json::Value& value);
// The cell of `object`'s member `key`, null when it is missing (or `object` is none).
void append_member_cell(std::string& out, const json::Value* object, std::string_view key);
// Closes "rows" and writes "truncated"; the table stays open for keys a caller appends, and
// ends with `}`.
void append_table_tail(std::string& out, bool truncated);

}  // namespace tavolk::qdrant
